#include "tests/support/rig.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace testrig {
namespace {

namespace fs = std::filesystem;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
absl::Status errnoError(const std::string& what) {
  return absl::InternalError(absl::StrCat(what, ": ", std::strerror(errno)));
}

// Runs a program to its end; the error carries its standard error too.
absl::Status run(const std::vector<std::string>& argv) {
  // Going through sh lets "2>&1" merge the program's standard error into the captured output. The
  // argument after the script becomes $0 and the rest "$@". exec then replaces the shell, so the
  // exit status is the program's own.
  process::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  process::Output out = process::RunCapture(cmd);
  if (out.status.ok()) return absl::OkStatus();
  return absl::InternalError(absl::StrCat(absl::StrJoin(argv, " "), ": ", out.status.message(),
                                          ": ", out.stdout_text));
}

// One generator per thread, seeded once from random_device, so separate test processes draw
// different names and ids.
std::mt19937_64& rng() {
  static thread_local std::mt19937_64 r(std::random_device{}());
  return r;
}

bool isUnder(const std::string& path, const std::string& dir) {
  // The "/" suffix keeps "/var/cache2" from counting as under "/var/cache", while "/var/cache/x"
  // does; a dir of "/" covers every path.
  return path == dir || dir == "/" || absl::StartsWith(path, dir + "/");
}

// Removes, when its standard input closes, every user, group and directory
// named on it. Signals are ignored so that it outlives a killed test.
constexpr char kGuardScript[] = R"sh(
trap '' INT TERM HUP PIPE
users= groups= dirs=
while IFS= read -r line; do
  case $line in
    "user "*) users="$users ${line#user }" ;;
    "group "*) groups="$groups ${line#group }" ;;
    "dir "*) dirs="$dirs ${line#dir }" ;;
  esac
done
for u in $users; do
  i=0
  while getent passwd "$u" >/dev/null; do
    if [ $i -lt 25 ]; then userdel "$u" >/dev/null 2>&1; else userdel -f "$u" >/dev/null 2>&1; fi
    i=$((i+1)); [ $i -gt 50 ] && break
    getent passwd "$u" >/dev/null && sleep 0.2
  done
done
for g in $groups; do
  getent group "$g" >/dev/null && groupdel "$g" >/dev/null 2>&1
done
for d in $dirs; do
  umount -l "$d" 2>/dev/null
  rmdir "$d" 2>/dev/null
done
exit 0
)sh";

#ifndef TESTRIG_FAKE_SYSTEMD_MANAGER
#error "TESTRIG_FAKE_SYSTEMD_MANAGER must name the stand-in's executable"
#endif

// The mount-namespace link of this process and of its parent name the same inode and device when
// they share a namespace. Any difference means the launcher already made a new one. A failed stat
// counts as "no namespace of its own".
bool ownMountNamespace() {
  struct stat own {}, parent {};
  const std::string parent_ns = absl::StrCat("/proc/", getppid(), "/ns/mnt");
  return stat("/proc/self/ns/mnt", &own) == 0 && stat(parent_ns.c_str(), &parent) == 0 &&
         (own.st_ino != parent.st_ino || own.st_dev != parent.st_dev);
}

// Each thread has one entry under /proc/self/task, so exactly one entry means no other thread
// exists yet.
bool singleThreaded() {
  std::error_code ec;
  auto it = fs::directory_iterator("/proc/self/task", ec);
  return !ec && std::distance(it, fs::directory_iterator()) == 1;
}

}  // namespace

std::vector<std::string> Rig::DefaultPaths() {
  return {"/run/user", "/var/cache/zintaro", "/var/run/zintaro", "/usr/share/zintaro"};
}

absl::StatusOr<std::unique_ptr<Rig>> Rig::Create() {
  // unshare moves only the calling thread, so a namespace is made here only
  // while no other thread (such as the process library's spawner) exists;
  // otherwise it must come from the launcher (unshare --mount).
  if (!ownMountNamespace()) {
    // Both failure causes give the same error, which tells the user to launch under unshare
    // instead.
    if (!singleThreaded() || unshare(CLONE_NEWNS) != 0) {
      return absl::FailedPreconditionError(
          "not in a private mount namespace: run the test under "
          "unshare --mount --propagation private (testrig_discover_tests does)");
    }
  }
  // Nothing mounted from here on may propagate back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoError("make / private");
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Rig> rig(new Rig);
  // The guard starts before the scratch directory exists, so the directory can be announced as
  // soon as mkdtemp makes it.
  if (auto s = rig->startGuard(); !s.ok()) return s;
  if (auto s = rig->makeScratch(); !s.ok()) return s;
  return rig;
}

absl::Status Rig::startGuard() {
  int fds[2];
  // O_CLOEXEC keeps the write end out of every process started later; any holder of it would keep
  // the guard's input open and delay the clean-up past the test's death.
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  process::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", kGuardScript};
  // A fixed PATH including the sbin directories, so userdel, groupdel and umount are found
  // whatever the test's own environment holds.
  cmd.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.stdin_fd = fds[0];
  cmd.stdout_fd = process::kNull;
  cmd.stderr_fd = process::kNull;
  // A session of its own, so signals sent to the test's process group or terminal do not reach it;
  // the script also ignores the common ones.
  cmd.setsid = true;
  auto child = process::Start(cmd);
  close(fds[0]);
  if (!child.ok()) {
    close(fds[1]);
    return child.status();
  }
  guard_ = std::move(*child);
  // Kept open for the rig's whole life: the guard starts removing things only when every copy of
  // this end is closed.
  guard_fd_ = fds[1];
  return absl::OkStatus();
}

void Rig::tellGuard(const std::string& line) {
  // One line per announcement; the guard keeps only lines starting "user ", "group " or "dir ",
  // and write errors are ignored.
  std::string text = line + "\n";
  (void)!write(guard_fd_, text.data(), text.size());
}

absl::Status Rig::makeScratch() {
  char tmpl[] = "/tmp/zintaro-rig.XXXXXX";
  if (!mkdtemp(tmpl)) return errnoError("mkdtemp");
  scratch_ = tmpl;
  // Announced before the mount, so the guard's lazy umount and rmdir also remove the directory
  // when the mount fails.
  tellGuard("dir " + scratch_);
  if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return errnoError("mount tmpfs on " + scratch_);
  }
  return absl::OkStatus();
}

Rig::~Rig() {
  // Children go first: the guard's userdel retries while the user still has processes, so killing
  // them here lets removal succeed quickly.
  for (auto& child : children_) {
    (void)child->Kill();
    (void)child->Wait();
  }
  children_.clear();
  if (guard_fd_ >= 0) {
    // Closing the last write end gives the guard end of input; Wait blocks until it has removed
    // every announced user, group and directory.
    close(guard_fd_);
    (void)guard_->Wait();
  }
}

absl::Status Rig::overlay(const std::string& dir) {
  // next_layer_ is shared with ExposeBinary, so names never collide: overlay, then ExposeBinary,
  // then overlay give layer0, bin1, layer2.
  const std::string layer = absl::StrCat(scratch_, "/layer", next_layer_++);
  std::error_code ec;
  fs::create_directories(layer + "/upper", ec);
  fs::create_directories(layer + "/work", ec);
  if (ec) return absl::InternalError(absl::StrCat("mkdir ", layer, ": ", ec.message()));
  const std::string options =
      absl::StrCat("lowerdir=", dir, ",upperdir=", layer, "/upper,workdir=", layer, "/work");
  // The directory is its own lower layer: its old contents stay visible, while every write lands
  // in the upper layer inside the scratch tmpfs, and the work directory sits on that same tmpfs as
  // overlayfs needs.
  if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
    return errnoError("mount overlay on " + dir);
  }
  // Recorded so that a later missing path under this directory reuses the overlay instead of
  // stacking another.
  overlaid_.push_back(dir);
  return absl::OkStatus();
}

// Missing paths are handled in the first pass and existing ones are mounted in a second. Given
// "/run/user" (existing) and "/var/cache/x" (missing), "/var/cache" is overlaid and "x" made in
// it; only then does "/run/user" get its tmpfs.
absl::Status Rig::Isolate(const std::vector<std::string>& paths) {
  std::vector<std::string> existing;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      // canonical resolves symlinks, so the tmpfs lands on the real directory.
      existing.push_back(fs::canonical(path).string());
      continue;
    }
    fs::path ancestor = fs::path(path).parent_path();
    while (!fs::is_directory(ancestor, ec)) ancestor = ancestor.parent_path();
    const std::string real = fs::canonical(ancestor).string();
    // The target is rebuilt on the resolved ancestor. If "/var/run" were a symlink to "/run",
    // "/var/run/x" would become "/run/x", and the overlay would go on "/run".
    const std::string target = real + "/" + fs::relative(path, ancestor).string();
    if (real == "/") return absl::InvalidArgumentError("will not overlay / for " + path);
    bool covered = false;
    // An overlay on the directory itself or on any directory above it already catches writes here.
    for (const auto& dir : overlaid_) covered = covered || isUnder(real, dir);
    if (!covered) {
      if (auto s = overlay(real); !s.ok()) return s;
    }
    fs::create_directories(target, ec);
    if (ec) return absl::InternalError(absl::StrCat("mkdir ", target, ": ", ec.message()));
    // Set after creation so the mode is 0755 whatever the umask.
    chmod(target.c_str(), 0755);
  }
  for (const std::string& dir : existing) {
    // The fresh tmpfs hides whatever the directory held, so it starts empty.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return errnoError("mount tmpfs on " + dir);
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<User> Rig::AddUser() {
  // The uid and gid ranges do not overlap, which is how a user's gid never equals its uid.
  std::uniform_int_distribution<uint32_t> uids(1500000, 1999999), gids(2500000, 2999999);
  std::uniform_int_distribution<int> letter(0, 35), pause(50, 250);
  absl::Status last = absl::InternalError("no attempt");
  for (int attempt = 0; attempt < 40; ++attempt) {
    // A random pause between attempts, so tests that collided do not retry in lockstep.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng())));
    User u;
    u.name = "zt";
    // Indexes 0 to 35 pick from the 36 characters, giving a 10-character name such as "zt" plus
    // eight.
    for (int i = 0; i < 8; ++i) u.name += "abcdefghijklmnopqrstuvwxyz0123456789"[letter(rng())];
    u.uid = uids(rng());
    u.gid = gids(rng());
    // Skips names and ids already known here; a clash with a concurrent test can still happen and
    // shows up as a failed command below.
    if (getpwnam(u.name.c_str()) || getpwuid(u.uid) || getgrgid(u.gid) ||
        getgrnam(u.name.c_str())) {
      continue;
    }
    // Announced first, so that a test dying halfway leaves nothing behind.
    tellGuard("user " + u.name);
    // The guard checks with getent before removing, so announcing a name that is never created
    // does no harm.
    tellGuard("group " + u.name);
    // Another test may hold the lock on /etc/passwd or take the same id:
    // both show as a failed command, and a new attempt is made.
    last = run({"groupadd", "-g", std::to_string(u.gid), u.name});
    if (!last.ok()) continue;
    // -g with -N gives the user the group just made; -M makes no home and -l keeps it out of the
    // login logs. The two -K settings give it no subordinate ids.
    last = run({"useradd", "-u", std::to_string(u.uid), "-g", std::to_string(u.gid), "-N", "-M",
                "-l", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", "-K", "SUB_UID_COUNT=0",
                "-K", "SUB_GID_COUNT=0", u.name});
    if (!last.ok()) {
      (void)run({"groupdel", u.name});
      continue;
    }
    return u;
  }
  // The error of the last failed command, or "no attempt" when every attempt collided with an
  // existing name or id.
  return last;
}

absl::StatusOr<std::unique_ptr<process::Child>> Rig::startAndAwaitLine(process::Cmd cmd,
                                                                        std::string* line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  cmd.stdout_fd = fds[1];
  // The child gets SIGTERM if the test process dies, so it does not outlive a crashed test.
  cmd.pdeathsig = SIGTERM;
  auto child = process::Start(cmd);
  // The parent must drop its write end; otherwise read would never return 0 after the child exits,
  // and an ended child would look like a silent one until the 15 s deadline.
  close(fds[1]);
  if (!child.ok()) {
    close(fds[0]);
    return child.status();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string got;
  bool ended = false;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll loops back to recheck the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // Zero bytes means the child closed its output, usually because it exited.
    if (n <= 0) {
      ended = true;
      break;
    }
    got.append(buf, n);
  }
  close(fds[0]);
  // No full line by the deadline or before the end: the child is killed and its exit status goes
  // into the error together with whatever it printed.
  if (got.find('\n') == std::string::npos) {
    (void)(*child)->Kill();
    absl::Status status = (*child)->Wait();
    return absl::InternalError(absl::StrCat(cmd.path, " did not get ready",
                                            ended ? " (it ended: " : " (", status.message(),
                                            ") output: ", got));
  }
  *line = got.substr(0, got.find('\n'));
  return child;
}

absl::StatusOr<std::string> Rig::StartSessionBus(const User& user) {
  const std::string dir = absl::StrCat("/run/user/", user.uid);
  // EEXIST is tolerated so that a second bus for the same user can reuse the directory; owner and
  // mode are then set again either way.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir);
  if (chown(dir.c_str(), user.uid, user.gid) != 0) return errnoError("chown " + dir);
  if (chmod(dir.c_str(), 0700) != 0) return errnoError("chmod " + dir);
  const std::string address = absl::StrCat("unix:path=", dir, "/bus");
  // The session configuration without service directories: nothing is ever
  // activated, so a name nobody owns fails at once.
  const std::string config = absl::StrCat(scratch_, "/session-", user.uid, ".conf");
  {
    // The bus listens on the socket in the user's runtime directory and authenticates by the
    // peer's credentials. Its policy lets every client own any name and send to any destination.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>" << address << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) return absl::InternalError("write " + config);
  }
  // Readable by everyone, because dbus-daemon runs as the user and the file lives in the root-made
  // scratch tmpfs.
  chmod(config.c_str(), 0644);
  process::Cmd cmd;
  cmd.path = "/usr/bin/dbus-daemon";
  // --print-address makes the daemon print its address once it listens; that line is the readiness
  // signal startAndAwaitLine waits for.
  cmd.args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "USER=" + user.name,
                                     "XDG_RUNTIME_DIR=" + dir};
  cmd.dir = "/";
  // Running as the user makes the socket and the bus belong to that user.
  cmd.cred = process::Credential{user.uid, user.gid};
  std::string printed;
  auto child = startAndAwaitLine(std::move(cmd), &printed);
  if (!child.ok()) return child.status();
  // Kept so the destructor kills it; the stdout pipe is already closed.
  children_.push_back(std::move(*child));
  return address;
}

absl::Status Rig::StartSystemdManager(const User& user,
                                      const std::vector<std::string>& environment,
                                      bool as_string) {
  // The counter gives each call its own file, even for the same user within one process.
  static int count = 0;
  const std::string file = absl::StrCat(scratch_, "/environment-", user.uid, "-", count++);
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& entry : environment) out << entry << '\0';
    if (!out) return absl::InternalError("write " + file);
  }
  chmod(file.c_str(), 0644);
  // A copy in the scratch tmpfs, because the user may lack search permission on the build tree.
  auto exe = ExposeBinary(TESTRIG_FAKE_SYSTEMD_MANAGER);
  if (!exe.ok()) return exe.status();
  process::Cmd cmd;
  cmd.path = *exe;
  cmd.args = {"fake_systemd_manager", absl::StrCat("unix:path=/run/user/", user.uid, "/bus"),
              file};
  if (as_string) cmd.args.push_back("--as-string");
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  cmd.dir = "/";
  cmd.cred = process::Credential{user.uid, user.gid};
  std::string printed;
  auto child = startAndAwaitLine(std::move(cmd), &printed);
  if (!child.ok()) return child.status();
  children_.push_back(std::move(*child));
  return absl::OkStatus();
}

absl::StatusOr<std::string> Rig::ExposeBinary(const std::string& path) {
  const std::string dir = absl::StrCat(scratch_, "/bin", next_layer_++);
  const std::string target = dir + "/" + fs::path(path).filename().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Each call gets a fresh directory, so copy_file never meets an existing target.
  if (!ec) fs::copy_file(path, target, ec);
  if (ec) return absl::InternalError(absl::StrCat("copy ", path, ": ", ec.message()));
  if (chmod(dir.c_str(), 0755) != 0 || chmod(target.c_str(), 0755) != 0) {
    return errnoError("chmod " + target);
  }
  return target;
}

void RigTest::SetUp() {
  auto r = Rig::Create();
  // A failed ASSERT returns from SetUp, and GoogleTest then skips the test body.
  ASSERT_TRUE(r.ok()) << r.status();
  rig = std::move(*r);
  absl::Status s = rig->Isolate(Rig::DefaultPaths());
  ASSERT_TRUE(s.ok()) << s;
}

// Destroying the rig kills its children and lets the guard remove the users, groups and scratch
// before the next test starts.
void RigTest::TearDown() { rig.reset(); }

}  // namespace testrig
