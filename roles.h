// The role table of the executable: every name a process can be started under.
#pragma once

namespace zintaro {

// Registers the fifteen role names, in order, with the role registry.
void RegisterRoles();

// The bootstrap daemon's entry, also the fallback when no name matches.
void MainBootstrap();

}  // namespace zintaro
