/*
 * Parses single-dash command-line flags into storage owned by a FlagSet and formats their usage
 * text. Each Bool, String or Int call goes through Define, which adds a named record holding the
 * kind, help, default text and a value whose pointer the caller keeps. TryParse writes into those
 * values, marks each given flag as set and keeps the arguments after the flags for Args. Parse
 * wraps TryParse and ends the process on help or error, and Usage lists flags in the map's name
 * order.
 */
#include "textfmt/flags.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "textfmt/textfmt.h"

namespace textfmt {
namespace {

// strconv.ParseInt(text, 0, 64) restricted to int: optional sign, then a
// 0x/0o/0b prefix, a leading 0 for octal, or decimal digits.
const char* ParseInt(const std::string& text, int* value) {
  // At most one sign is taken, then a prefix picks the base: "0x1f" gives 31 and "017" is octal
  // 15. "08" fails because 8 is not an octal digit, and a lone "0" stays decimal because a prefix
  // needs two characters.
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int base = 10;
  if (text.size() - i >= 2 && text[i] == '0') {
    const char p = static_cast<char>(text[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  // Nothing left after the sign or prefix, as in "-" or "0x", is a parse error.
  if (i >= text.size()) return "parse error";
  unsigned long long acc = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return "parse error";
    if (d >= base) return "parse error";
    // Overflow is only recorded at this point, so a later bad digit still reports a parse error
    // rather than a range error.
    if (acc > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) overflow = true;
    else acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // The negative limit is one larger, so with a 32-bit int "-2147483648" fits while "2147483648"
  // is out of range. *value is written only on success.
  const unsigned long long limit = neg ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX;
  if (overflow || acc > limit) return "value out of range";
  *value = neg ? static_cast<int>(-static_cast<long long>(acc)) : static_cast<int>(acc);
  return nullptr;
}

// Go's flag.UnquoteUsage: a back-quoted word in the usage names the value.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const char* type_name) {
  // Only the first pair of back quotes counts: "write to `file`" yields the name "file" and the
  // help "write to file". Without a closing quote, the help is kept as it is and the type name is
  // used.
  const size_t a = usage.find('`');
  if (a != std::string::npos) {
    const size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {type_name, usage};
}

}  // namespace

bool ParseBool(const std::string& text, bool* value) {
  // Only these exact spellings count; anything else, such as "yes", returns false and leaves
  // *value unchanged.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, const std::string& usage) {
  // try_emplace adds the record only when the name is new; a second definition of the same name
  // goes to Fatal.
  auto [it, inserted] = flags_.try_emplace(name);
  if (!inserted) Fatal(program_ + " flag redefined: " + name);
  it->second.kind = kind;
  it->second.usage = usage;
  return it->second;
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  Flag& f = Define(name, Kind::kBool, usage);
  // The value is owned by the flag's record, so the returned pointer lives as long as the FlagSet.
  f.b = std::make_unique<bool>(value);
  f.default_text = value ? "true" : "false";
  return f.b.get();
}

std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  Flag& f = Define(name, Kind::kString, usage);
  f.s = std::make_unique<std::string>(value);
  f.default_text = value;
  return f.s.get();
}

int* FlagSet::Int(const std::string& name, int value, const std::string& usage) {
  Flag& f = Define(name, Kind::kInt, usage);
  f.i = std::make_unique<int>(value);
  f.default_text = std::to_string(value);
  return f.i.get();
}

// An unknown name reports false, the same as a defined flag that was not given.
bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    // Booleans have no value name, so "-v" shows alone while an int shows as "-n int".
    const char* type_name = f.kind == Kind::kBool ? "" : f.kind == Kind::kInt ? "int" : "string";
    auto [value_name, usage] = UnquoteUsage(f.usage, type_name);
    std::string line = "  -" + name;
    // "  -v" is four characters and gets a tab after it; "  -n int" is longer, so its help starts
    // on the next line.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean fits on its line; anything longer moves the help text down.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Newlines inside the help keep the same indentation.
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line.push_back(c);
    }
    // The default is shown only when it differs from the kind's zero value, and string defaults
    // are quoted.
    const bool zero = f.kind == Kind::kBool ? f.default_text == "false"
                      : f.kind == Kind::kInt ? f.default_text == "0"
                                             : f.default_text.empty();
    if (!zero) {
      line += " (default " + (f.kind == Kind::kString ? Quote(f.default_text) : f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Result FlagSet::TryParse(const std::vector<std::string>& args, std::string* output) {
  // Output and Args from an earlier parse are cleared first, so both reflect only this call.
  output->clear();
  rest_.clear();
  const auto fail = [&](const std::string& message) {
    *output = message + "\n" + Usage();
    return Result::kError;
  };
  size_t k = 0;
  for (; k < args.size(); ++k) {
    const std::string& s = args[k];
    // A lone "-", or any word that does not start with '-', ends the flags and stays in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // "--" is consumed and ends the flags, so what follows goes to Args even if it starts with
      // '-'.
      if (s.size() == 2) {
        ++k;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Names such as "---x" or "-=x" are rejected. The '=' search then starts at 1 because the
    // first character can no longer be '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    const size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help print the usage only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        *output = Usage();
        return Result::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A boolean never takes the next argument: "-v false" sets true and leaves "false" as the
      // first positional argument.
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *f.b = b;
    } else {
      // Other kinds take the next argument as the value when no '=' was given, even if it starts
      // with '-'; "-s=" gives an empty string.
      if (!has_value && k + 1 < args.size()) {
        value = args[++k];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (f.kind == Kind::kString) {
        *f.s = value;
      } else if (const char* err = ParseInt(value, f.i.get())) {
        // For a bad int, ParseInt has not written the flag's value, so it keeps its earlier
        // content.
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      }
    }
    f.set = true;
  }
  // Everything from k on is kept, including the word that stopped the parse.
  rest_.assign(args.begin() + static_cast<long>(k), args.end());
  return Result::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string output;
  const Result r = TryParse(args, &output);
  if (r == Result::kOk) return;
  // Standard output is flushed first so that earlier output comes before the message. _exit then
  // ends the process without running exit handlers or static destructors.
  std::fflush(stdout);
  std::fwrite(output.data(), 1, output.size(), stderr);
  std::fflush(stderr);
  _exit(r == Result::kHelp ? 0 : 2);
}

}  // namespace textfmt
