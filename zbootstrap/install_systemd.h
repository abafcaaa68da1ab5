// Installing one executable as a systemd service.
//
// SystemdConf describes the service; InstallFrom copies the executable to the
// path that Exec names, writes the unit file (system: /usr/lib/systemd/system/,
// session: $HOME/.config/systemd/user/) and asks systemctl to reload, enable
// and restart it. systemctl's failures show only in its own output.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zbootstrap {

struct SystemdConf {
  std::string Name;         // unit name without ".service"
  std::string Description;  // the unit's description line
  std::string Exec;         // command line; the part before the first blank is the install path
  std::string WantedBy;     // install target; empty: no [Install] section
  bool IsSession = false;   // a unit of the user's session manager

  // Installs `source` as the service. An empty source installs no executable.
  absl::Status InstallFrom(const std::string& source) const;

  absl::Status installExec(const std::string& source) const;
  absl::StatusOr<std::string> buildServiceConf() const;
  std::string serviceFile() const;
  absl::Status ctrl(const std::vector<std::string>& args) const;
  // Always OK: reload, enable and restart, whatever systemctl answers.
  absl::Status enableService() const;

  // "%+v": {Name:... Description:... Exec:... WantedBy:... IsSession:false}
  std::string String() const;
};

}  // namespace zbootstrap
