// A private world for one test process: its own mount and network namespace,
// with empty tmpfs over every system path the bootstrap daemon and its
// installer write, /tmp, and a copy-on-write /etc (so test users made with
// useradd vanish with the namespace). Call from main() before any thread
// starts: namespaces are per thread until then.
#pragma once

#include <string>

namespace zbtest {

void EnterSandbox();

// Small helpers the tests share.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
std::string MakeTempDir(const std::string& prefix);  // mode 0755, under /tmp
std::string Md5Hex(const std::string& bytes);

}  // namespace zbtest
