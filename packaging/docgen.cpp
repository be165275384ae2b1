// Generates the packaged documentation from the tool itself, so it cannot drift from it:
//
//   kyrix_docgen completion KYRIX    bash completion on standard output: the commands of the
//                                    command table, the help topics, and each command's
//                                    options as its usage text (KYRIX CMD --help) lists them
//   kyrix_docgen man DIR VERSION     one manual page per help page into DIR: kyrix.1 (the
//                                    command list), kyrix-CMD.1 per command page and
//                                    kyrix-TOPIC.7 per concept page
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/main.h"

namespace {

// What `kyrix CMD --help` prints (to standard error).
std::string usageOf(const std::string& bin, const std::string& cmd) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(bin.c_str(), bin.c_str(), cmd.c_str(), "--help", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

// The option names of a usage text: the "-x" and "--xyz" at the start of each line of its
// "Options:" section.
std::vector<std::string> optionsOf(const std::string& usage) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool inOptions = false;
  static const std::regex line(R"(^\s+(-[A-Za-z0-9](?:,\s*|\s)|--[a-z][a-z0-9-]*)(.*)$)");
  static const std::regex name(R"((?:^|[\s,])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
  std::size_t pos = 0;
  while (pos < usage.size()) {
    std::size_t end = usage.find('\n', pos);
    if (end == std::string::npos) end = usage.size();
    const std::string l = usage.substr(pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l[0] != ' ' && l[0] != '\t') {
      inOptions = l.starts_with("Options");
      continue;
    }
    if (!inOptions || !std::regex_search(l, line)) continue;
    // Only the option column: up to the first run of two blanks.
    std::string col = l.substr(l.find('-'));
    if (auto gap = col.find("  "); gap != std::string::npos) col = col.substr(0, gap);
    for (std::sregex_iterator it(col.begin(), col.end(), name), e; it != e; ++it) {
      std::string n = (*it)[1];
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

int completion(const std::string& bin) {
  const auto names = kyrix::cli::CommandNames();
  std::vector<std::string> topics;
  for (const auto& [t, page] : kyrix::cli::HelpTopics()) topics.push_back(t);

  std::cout << "# bash completion for kyrix, generated from the tool's command table and usage\n"
               "# texts.\n"
               "_kyrix_options() {\n"
               "  case \"$1\" in\n";
  for (const auto& n : names) {
    // The usage text of `help` is the tool's own, whose options are not those of `help`.
    const auto options =
        n == "help" ? std::vector<std::string>{"-h", "--help"} : optionsOf(usageOf(bin, n));
    std::cout << "    " << n << ") echo '" << join(options) << "' ;;\n";
  }
  std::cout << "  esac\n"
               "}\n\n"
               "_kyrix() {\n"
               "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
               "  local commands='"
            << join(names)
            << "'\n"
               "  COMPREPLY=()\n"
               "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
               "    if [[ $cur == -* ]]; then\n"
               "      COMPREPLY=($(compgen -W '-v --version --soft-hsm -h --help' -- \"$cur\"))\n"
               "    else\n"
               "      COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
               "    fi\n"
               "    return 0\n"
               "  fi\n"
               "  # The command as typed may be a prefix that names only one command.\n"
               "  local cmd=${COMP_WORDS[1]} c match=\n"
               "  for c in $commands; do\n"
               "    [[ $c == \"$cmd\" ]] && { match=$c; break; }\n"
               "    [[ $c == \"$cmd\"* ]] && { [[ -z $match ]] && match=$c || match=-; }\n"
               "  done\n"
               "  [[ -z $match || $match == - ]] && return 0\n"
               "  if [[ $cur == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W \"$(_kyrix_options \"$match\")\" -- \"$cur\"))\n"
               "  elif [[ $match == help && $COMP_CWORD -eq 2 ]]; then\n"
               "    COMPREPLY=($(compgen -W '"
            << join(topics)
            << "' -- \"$cur\"))\n"
               "  else\n"
               "    compopt -o default 2>/dev/null\n"
               "  fi\n"
               "  return 0\n"
               "}\n"
               "complete -F _kyrix kyrix\n";
  return std::cout.good() ? 0 : 1;
}

// Text for roff: backslashes and hyphens escaped, and a line that would start with a control
// character protected.
std::string roff(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A help page (sections at the left margin, bodies indented by one tab) as a manual page. The
// NAME section is filled text, for whatis; the others keep the page's own layout.
std::string manPage(const std::string& name, int section, const std::string& version,
                    const std::string& text) {
  std::string out = ".TH " + upper(roff(name)) + " " + std::to_string(section) + " \"\" \"kyrix " +
                    roff(version) + "\" \"kyrix manual\"\n";
  bool inName = false, nofill = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l[0] != '\t') {
      if (nofill) out += ".fi\n";
      nofill = false;
      out += ".SH " + roff(l) + "\n";
      inName = l == "NAME";
      if (!inName) {
        out += ".nf\n";
        nofill = true;
      }
      continue;
    }
    if (l.starts_with('\t')) l.erase(0, 1);
    if (inName) {
      // "kyrix-server - start a KMS server": the dash between name and summary.
      if (auto dash = l.find(" - "); dash != std::string::npos) {
        out += roff(l.substr(0, dash)) + " \\- " + roff(l.substr(dash + 3)) + "\n";
      } else {
        out += roff(l) + "\n";
      }
      continue;
    }
    // Tabs inside the page become blanks, so the layout does not depend on tab stops.
    std::string expanded;
    for (char c : l) expanded += c == '\t' ? std::string(4, ' ') : std::string(1, c);
    out += expanded.empty() ? "\n" : roff(expanded) + "\n";
  }
  if (nofill) out += ".fi\n";
  return out;
}

int man(const std::string& dir, const std::string& version) {
  const auto names = kyrix::cli::CommandNames();
  const std::set<std::string> commands(names.begin(), names.end());
  for (const auto& [topic, page] : kyrix::cli::HelpTopics()) {
    std::string file;
    int section = 1;
    std::string title;
    if (topic == "all") {
      title = "kyrix";
    } else if (commands.contains(topic)) {
      title = "kyrix-" + topic;
    } else {
      title = "kyrix-" + topic;
      section = 7;
    }
    file = dir + "/" + title + "." + std::to_string(section);
    std::ofstream f(file, std::ios::trunc);
    f << manPage(title, section, version, page);
    if (!f.good()) {
      std::cerr << "docgen: cannot write " << file << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "completion") return completion(args[1]);
  if (args.size() == 3 && args[0] == "man") return man(args[1], args[2]);
  std::cerr << "usage: kyrix_docgen completion KYRIX | man DIR VERSION\n";
  return 2;
}
