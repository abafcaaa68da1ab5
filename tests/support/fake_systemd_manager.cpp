// Stand-in for the systemd user manager on a user's session bus.
//
// This machine runs no systemd user manager (no systemd as PID 1), so tests
// start this program, as the test user, on that user's real dbus-daemon. It
// owns "org.freedesktop.systemd1" and serves the read-only property
// Environment (type "as") of interface org.freedesktop.systemd1.Manager on
// /org/freedesktop/systemd1 - the one thing the session probe reads.
//
// Usage: fake_systemd_manager ADDRESS ENV_FILE [--as-string]
//   ENV_FILE holds the entries, each ended by a NUL byte.
//   --as-string serves the property with type "s" (the entries joined by
//   blanks), a value of the wrong type.
// Prints "ready" once the name is owned; ends when the bus goes away.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> entries;

int getStrv(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
  std::vector<const char*> strv;
  for (const auto& e : entries) strv.push_back(e.c_str());
  strv.push_back(nullptr);
  return sd_bus_message_append_strv(reply, const_cast<char**>(strv.data()));
}

int getString(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : " ") + e;
  return sd_bus_message_append(reply, "s", joined.c_str());
}

const sd_bus_vtable kStrvTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Environment", "as", getStrv, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kStringTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Environment", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
  std::fprintf(stderr, "fake_systemd_manager: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--as-string")) {
    std::fprintf(stderr, "usage: %s ADDRESS ENV_FILE [--as-string]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return fail("open env file", -ENOENT);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    entries.push_back(data.substr(start, end - start));
    start = end + 1;
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return fail("sd_bus_new", r);
  if ((r = sd_bus_set_address(bus, argv[1])) < 0) return fail("sd_bus_set_address", r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return fail("sd_bus_set_bus_client", r);
  if ((r = sd_bus_start(bus)) < 0) return fail("sd_bus_start", r);
  const bool as_string = argc == 4;
  r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager",
                               as_string ? kStringTable : kStrvTable, nullptr);
  if (r < 0) return fail("sd_bus_add_object_vtable", r);
  if ((r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0)) < 0) {
    return fail("sd_bus_request_name", r);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
