// Single-dash command-line flags, as every role's command line uses them.
//
//   -name, --name            a boolean set to true
//   -name=value, -name value a string or int ("-b=false" for a boolean)
//   -h, -help                the usage, exit status 0 (unless defined)
//   --                       ends the flags; so does the first non-flag
//
// An undefined flag or a bad value prints the error and the usage on standard
// error and ends the process with status 2. TryParse does the same without
// exiting, for tests. The usage text follows Go's flag.PrintDefaults.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace textfmt {

class FlagSet {
 public:
  // `program` names the command in "Usage of <program>:".
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the returned pointer stays valid as long as the FlagSet
  // and holds the default until a parse sets it. A back-quoted word in
  // `usage` names the value in the usage text ("-out `file`").
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  int* Int(const std::string& name, int value, const std::string& usage);

  enum class Result { kOk, kHelp, kError };
  // Parses `args` (without the program name). `output` receives what would go
  // to standard error: nothing on success, the usage for kHelp, the error line
  // and the usage for kError.
  Result TryParse(const std::vector<std::string>& args, std::string* output);
  // TryParse, then print the output to standard error and exit with 0 for
  // kHelp, 2 for kError.
  void Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string default_text;
    bool set = false;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int> i;
  };
  Flag& Define(const std::string& name, Kind kind, const std::string& usage);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool* value);

}  // namespace textfmt
