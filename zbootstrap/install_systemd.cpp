/*
 * Installs one executable as a systemd service from a SystemdConf: InstallFrom runs installExec
 * (copy to the path in Exec, mode 0755), buildServiceConf (render one of two mustache templates),
 * SaveToFile of the text to serviceFile, then enableService. The first failing step ends the chain
 * with its error, except the systemctl calls in enableService, whose results are dropped. The
 * triple braces insert each value without HTML escaping, so paths and descriptions reach the unit
 * file unchanged.
 */
#include "zbootstrap/install_systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstring>

#include <kainjow/mustache.hpp>

#include "absl/strings/str_cat.h"
#include "process/process.h"
#include "qorvutils/file.h"
#include "textfmt/textfmt.h"

namespace zbootstrap {
namespace {

// Both templates end with the same install block: the newline before the
// section tag and the one after it stay whether or not the block renders, so a
// unit without WantedBy ends in two empty lines.
constexpr char kSystemTemplate[] =
    "[Unit]\n"
    "Description={{{Description}}}\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={{{Exec}}}\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StartLimitInterval=3\n"
    "RestartPreventExitStatus=SIGKILL\n"
    "\n"
    "\n"
    "{{#HasWantedBy}}[Install]\n"
    "WantedBy={{{WantedBy}}}\n"
    "\n{{/HasWantedBy}}";

// The session template has no Type or restart policy lines, only the description, ordering and
// ExecStart, with the same trailing install block.
constexpr char kSessionTemplate[] =
    "[Unit]\n"
    "Description={{{Description}}}\n"
    "After=network.target\n"
    "[Service]\n"
    "ExecStart={{{Exec}}}\n"
    "\n"
    "\n"
    "{{#HasWantedBy}}[Install]\n"
    "WantedBy={{{WantedBy}}}\n"
    "\n{{/HasWantedBy}}";

// A unit text as a stream for SaveToFile.
class StringReader : public qorvutils::Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  // Hands the text out in pieces and then 0 for good: a 10-byte text read with n = 4 yields 4, 4,
  // 2, then 0.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // off_ never passes the text size, so the subtraction cannot wrap.
    const size_t k = std::min(n, text_.size() - off_);
    std::memcpy(buf, text_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t off_ = 0;
};

}  // namespace

std::string SystemdConf::String() const {
  return absl::StrCat("{Name:", Name, " Description:", Description, " Exec:", Exec,
                      " WantedBy:", WantedBy, " IsSession:", IsSession ? "true" : "false", "}");
}

absl::Status SystemdConf::InstallFrom(const std::string& source) const {
  if (absl::Status s = installExec(source); !s.ok()) return s;
  absl::StatusOr<std::string> unit = buildServiceConf();
  if (!unit.ok()) return unit.status();
  StringReader in(*std::move(unit));
  if (absl::Status s = qorvutils::SaveToFile(in, serviceFile()); !s.ok()) return s;
  return enableService();
}

absl::Status SystemdConf::installExec(const std::string& source) const {
  if (source.empty()) return absl::OkStatus();
  // For "/usr/local/bin/zintaro.bootstrap -install=false" the target is
  // "/usr/local/bin/zintaro.bootstrap"; with no blank, find gives npos and the whole Exec is
  // taken; an empty Exec or one starting with a blank gives an empty target.
  const std::string target = Exec.substr(0, Exec.find(' '));
  if (target.empty()) {
    return absl::UnknownError(absl::StrCat("There must have valid Exec field in ", String()));
  }
  // A copy already at the target, such as the installed daemon reinstalling itself, is not copied
  // onto itself, but chmod still runs; the old file is removed first so the copy lands in a new
  // file rather than over one that may be running.
  if (source != target) {
    if (qorvutils::IsFileExist(target)) unlink(target.c_str());
    if (absl::Status s = qorvutils::FetchFileTo(source, target); !s.ok()) return s;
  }
  if (chmod(target.c_str(), 0755) != 0) return textfmt::PathError("chmod", target, errno);
  return absl::OkStatus();
}

absl::StatusOr<std::string> SystemdConf::buildServiceConf() const {
  kainjow::mustache::data data;
  data.set("Name", Name);
  data.set("Description", Description);
  data.set("Exec", Exec);
  data.set("WantedBy", WantedBy);
  // Controls the install section: an empty WantedBy leaves out [Install] and its WantedBy line.
  data.set("HasWantedBy", !WantedBy.empty());
  // "eval.systemd.conf" is the name both built-in templates carry in messages.
  kainjow::mustache::mustache tmpl(IsSession ? kSessionTemplate : kSystemTemplate);
  // The templates are constants, so a parse failure is a fault of the program and ends the
  // process; a failure while rendering is returned instead.
  if (!tmpl.is_valid()) textfmt::Fatal("template: eval.systemd.conf: " + tmpl.error_message());
  std::string text = tmpl.render(data);
  if (!tmpl.is_valid()) return absl::UnknownError(tmpl.error_message());
  return text;
}

std::string SystemdConf::serviceFile() const {
  std::string dir = "/usr/lib/systemd/system/";
  if (IsSession) {
    const char* home = std::getenv("HOME");
    // With HOME unset the directory becomes "/.config/systemd/user/"; a HOME of "/home/u/" gives
    // "/home/u//.config/...", which lexically_normal reduces to
    // "/home/u/.config/systemd/user/<Name>.service".
    dir = std::string(home ? home : "") + "/.config/systemd/user/";
  }
  return std::filesystem::path(dir + Name + ".service").lexically_normal().string();
}

absl::Status SystemdConf::ctrl(const std::vector<std::string>& args) const {
  process::Cmd cmd;
  cmd.path = "systemctl";
  cmd.args.push_back("systemctl");
  // --user must come before the verb so the call goes to the user's session manager.
  if (IsSession) cmd.args.push_back("--user");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // systemctl never reads the installer's terminal.
  cmd.stdin_fd = process::kNull;
  absl::StatusOr<std::unique_ptr<process::Child>> child = process::Start(cmd);
  if (!child.ok()) return child.status();
  return (*child)->Wait();
}

// daemon-reload comes first so systemd reads the new unit file before it is enabled and restarted.
absl::Status SystemdConf::enableService() const {
  (void)ctrl({"daemon-reload"});
  (void)ctrl({"enable", Name});
  (void)ctrl({"restart", Name});
  return absl::OkStatus();
}

}  // namespace zbootstrap
