#include "cli/docgen/render.h"

#include <sstream>
#include <string_view>
#include <vector>

namespace ostcli::cli::docgen {
namespace {

constexpr char kGeneratedNote[] =
    "Written at build time by ostcli-docgen from the command tables and option\n"
    "sets of the programs; changes made here are lost at the next build.";

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string s;
  for (const std::string& w : words) {
    if (!s.empty()) s += sep;
    s += w;
  }
  return s;
}

std::string optionNames(const std::vector<Option>& options, bool valued_only) {
  std::vector<std::string> names;
  for (const Option& o : options) {
    if (!valued_only || o.takes_value) names.push_back("-" + o.name);
  }
  return joinWords(names, " ");
}

// A word in a bash case pattern or a double-quoted bash string. Command
// words and option names are plain ("get-default", "-stepType"); anything
// else is escaped all the same.
std::string bashQuoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string comment(std::string_view text) {
  std::string out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) out += "# " + line + "\n";
  return out;
}

// The key a command is found by in the completion functions: its words
// after the program name, space-separated.
std::string key(const Command& c) { return joinWords(c.words, " "); }

// The usage text on one line, for the zsh option descriptions.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\n' || c == '\t' ? ' ' : c;
  return out;
}

// A word inside single quotes in zsh.
std::string zshSingle(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// One _arguments spec: -name[usage] for a switch, -name=[usage]:arg:_files
// for an option with a value (Go's parser takes -name value and -name=value).
std::string zshSpec(const Option& o) {
  std::string desc;
  for (char c : oneLine(o.usage)) {
    if (c == '[' || c == ']' || c == '\\') desc += '\\';
    desc += c;
  }
  if (!o.def.empty()) desc.append(" (default ").append(o.def).append(")");
  std::string spec = "-";
  spec.append(o.name).append(o.takes_value ? "=[" : "[").append(desc).append("]");
  if (o.takes_value) {
    std::string arg;
    for (char c : o.arg.empty() ? std::string("value") : o.arg) {
      if (c == ':' || c == '\\') arg += '\\';
      arg += c;
    }
    spec.append(":").append(arg).append(":_files");
  }
  std::string quoted = "'";
  return quoted.append(zshSingle(spec)).append("'");
}

void zshArguments(std::string& out, const std::vector<Option>& options, const std::string& indent) {
  out += indent + "_arguments -S :";
  for (const Option& o : options) out += " \\\n" + indent + "  " + zshSpec(o);
  out += " \\\n" + indent + "  '*:argument:_files'\n";
}

// Text for a roff text line: backslashes escaped, a leading dot or quote
// kept from reading as a request.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A command or option name: roff text whose hyphens are minus signs, so
// that it can be copied from the page.
std::string roffName(std::string_view s) {
  std::string out;
  for (char c : roff(s)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Lines of text, each escaped and kept on a line of its own; an empty line
// becomes the blank request (a paragraph break or a line break).
void roffLines(std::string& out, std::string_view text, const char* blank) {
  std::istringstream lines{std::string(text)};
  bool after_text = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      out.append(blank).append("\n");
      after_text = false;
    } else {
      if (after_text) out.append(".br\n");
      out.append(roff(line)).append("\n");
      after_text = true;
    }
  }
}

void roffOptions(std::string& out, const std::vector<Option>& options) {
  for (const Option& o : options) {
    out += ".TP\n\\fB\\-" + roffName(o.name) + "\\fR";
    if (!o.arg.empty()) out += " \\fI" + roff(o.arg) + "\\fR";
    out += "\n";
    std::string usage = o.usage;
    if (!o.def.empty()) usage += " (default " + o.def + ")";
    roffLines(out, usage, ".br");
  }
}

void roffCommand(std::string& out, const std::string& program, const Command& c) {
  std::string name = program;
  for (const std::string& w : c.words) name += " " + w;
  out += ".SS \"" + roffName(joinWords(c.words, " ")) + "\"\n";
  // The command's own usage text, when it prints one, names its arguments.
  std::string usage = c.usage;
  std::string rest;
  if (size_t nl = usage.find('\n'); nl != std::string::npos) {
    rest = usage.substr(nl + 1);
    usage.resize(nl);
  }
  if (usage.rfind(name, 0) == 0) {
    out += "\\fB" + roffName(name) + "\\fR" + roff(usage.substr(name.size())) + "\n";
  } else {
    out += "\\fB" + roffName(name) + "\\fR" + (c.options.empty() ? "" : " [options...]") + "\n";
    if (!usage.empty()) rest = usage + (rest.empty() ? "" : "\n" + rest);
  }
  while (!rest.empty() && rest.front() == '\n') rest.erase(0, 1);
  if (!rest.empty()) {
    out += ".PP\n";
    roffLines(out, rest, ".PP");
  }
  roffOptions(out, c.options);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at; (at = s.find(from)) != std::string_view::npos; s.remove_prefix(at + from.size())) {
    out.append(s.substr(0, at)).append(to);
  }
  return out.append(s);
}

}  // namespace

std::string BashCompletion(const Program& p) {
  std::string fn = "_" + replaceAll(p.name, "-", "_");
  std::string out = "# bash completion for " + p.name + ".\n" + comment(kGeneratedNote) + "\n";
  out += fn + "() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  local words=\"\" options=\"\" valued=\"\"\n";
  out += "  COMPREPLY=()\n";
  if (p.words.empty()) {
    out += "  options=" + bashQuoted(optionNames(p.command.options, false)) + "\n";
    out += "  valued=" + bashQuoted(optionNames(p.command.options, true)) + "\n";
  } else {
    std::vector<std::string> all;
    for (const Word& w : p.words) all.push_back(w.word);
    out += "  local command=${COMP_WORDS[1]}\n";
    out += "  if ((COMP_CWORD == 1)); then\n";
    out += "    COMPREPLY=($(compgen -W " + bashQuoted(joinWords(all, " ")) + " -- \"$cur\"))\n";
    out += "    return 0\n";
    out += "  fi\n";
    out += "  case $command in\n";
    for (const Word& w : p.words) {
      if (w.subwords.empty()) continue;
      out += "    " + bashQuoted(w.word) + ") words=" + bashQuoted(joinWords(w.subwords, " ")) + " ;;\n";
    }
    out += "  esac\n";
    out += "  if [[ -n $words ]]; then\n";
    out += "    if ((COMP_CWORD == 2)); then\n";
    out += "      COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
    out += "      return 0\n";
    out += "    fi\n";
    out += "    command+=\" ${COMP_WORDS[2]}\"\n";
    out += "  fi\n";
    out += "  case $command in\n";
    for (const Word& w : p.words) {
      for (const Command& c : w.commands) {
        if (c.options.empty()) continue;
        out += "    " + bashQuoted(key(c)) + ")\n";
        out += "      options=" + bashQuoted(optionNames(c.options, false)) + "\n";
        out += "      valued=" + bashQuoted(optionNames(c.options, true)) + " ;;\n";
      }
    }
    out += "  esac\n";
  }
  out += "  # Go's parser also takes --name.\n";
  out += "  [[ $prev == --* ]] && prev=${prev#-}\n";
  out += "  # An option's value and the other arguments: the shell's own completion.\n";
  out += "  [[ \" $valued \" == *\" $prev \"* || $cur != -* ]] && return 0\n";
  out += "  COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + p.name + "\n";
  return out;
}

std::string ZshCompletion(const Program& p) {
  std::string out = "#compdef " + p.name + "\n# zsh completion for " + p.name + ".\n" + comment(kGeneratedNote) + "\n";
  if (p.words.empty()) {
    zshArguments(out, p.command.options, "");
    return out;
  }
  std::vector<std::string> all;
  for (const Word& w : p.words) all.push_back(w.word);
  out += "if (( CURRENT == 2 )); then\n";
  out += "  compadd -- " + joinWords(all, " ") + "\n";
  out += "  return\n";
  out += "fi\n";
  out += "local command=$words[2]\n";
  out += "case $command in\n";
  for (const Word& w : p.words) {
    if (w.subwords.empty()) continue;
    out += "  (" + w.word + ")\n";
    out += "    if (( CURRENT == 3 )); then\n";
    out += "      compadd -- " + joinWords(w.subwords, " ") + "\n";
    out += "      return\n";
    out += "    fi\n";
    out += "    command+=\" $words[3]\"\n";
    out += "    shift words\n";
    out += "    (( CURRENT-- ))\n";
    out += "    ;;\n";
  }
  out += "esac\n";
  out += "shift words\n";
  out += "(( CURRENT-- ))\n";
  out += "case $command in\n";
  for (const Word& w : p.words) {
    for (const Command& c : w.commands) {
      if (c.options.empty()) continue;
      out += "  (" + replaceAll(key(c), " ", "\\ ") + ")\n";
      zshArguments(out, c.options, "    ");
      out += "    ;;\n";
    }
  }
  out += "  (*)\n";
  out += "    _files\n";
  out += "    ;;\n";
  out += "esac\n";
  return out;
}

Result<std::string> ManPage(const Program& p, const std::string& page_template, const std::string& version,
                            const std::string& date) {
  std::string generated;
  if (p.words.empty()) {
    roffOptions(generated, p.command.options);
  } else {
    for (const Word& w : p.words) {
      for (const Command& c : w.commands) roffCommand(generated, p.name, c);
    }
  }
  const std::string marker = ".\\\" @GENERATED@\n";
  size_t at = page_template.find(marker);
  if (at == std::string::npos) return Error::New("page template has no line .\\\" @GENERATED@");
  std::string page = page_template.substr(0, at) + generated + page_template.substr(at + marker.size());
  page = replaceAll(page, "@VERSION@", version);
  page = replaceAll(page, "@DATE@", date);
  return page;
}

}  // namespace ostcli::cli::docgen
