// ostcli-docgen: writes the bash and zsh completion files and the manual
// pages of ostcli and ostrel-local from the programs themselves, at build
// time, so that they never drift from the command tables.
//
//   ostcli-docgen OUT_DIR PAGE_DIR OSTREL_LOCAL VERSION DATE
//
// writes OUT_DIR/bash/{ostcli,ostrel-local}, OUT_DIR/zsh/{_ostcli,_ostrel-local}
// and OUT_DIR/man/{ostcli,ostrel-local}.1 from the page templates
// PAGE_DIR/{ostcli,ostrel-local}.1.in. Exit status 0, or 1 after an error.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/docgen/model.h"
#include "cli/docgen/render.h"

namespace fs = std::filesystem;
using ostcli::Error;
using ostcli::Ok;
using ostcli::Result;
using ostcli::Status;
using namespace ostcli::cli::docgen;

namespace {

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status writeFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::New("mkdir " + path.parent_path().string() + ": " + ec.message());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error::New("write " + tmp.string() + ": " + std::strerror(errno));
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("rename " + tmp.string() + ": " + ec.message());
  return Ok();
}

Status writeAll(const Program& p, const fs::path& out_dir, const fs::path& page_dir, const std::string& version,
                const std::string& date) {
  OSTCLI_RETURN_IF_ERROR(writeFile(out_dir / "bash" / p.name, BashCompletion(p)));
  OSTCLI_RETURN_IF_ERROR(writeFile(out_dir / "zsh" / ("_" + p.name), ZshCompletion(p)));
  OSTCLI_TRY(std::string page_template, readFile(page_dir / (p.name + ".1.in")));
  OSTCLI_TRY(std::string page, ManPage(p, page_template, version, date));
  return writeFile(out_dir / "man" / (p.name + ".1"), page);
}

// The commands run with HOME and the working directory in a scratch folder,
// so that nothing they might write reaches the user's files or the tree.
Result<fs::path> scratchHome() {
  std::string tmpl = (fs::temp_directory_path() / "ostcli-docgen-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::New("mkdtemp: " + std::string(std::strerror(errno)));
  if (::setenv("HOME", tmpl.c_str(), 1) != 0 || ::chdir(tmpl.c_str()) != 0) {
    return Error::New("scratch home " + tmpl + ": " + std::strerror(errno));
  }
  return fs::path(tmpl);
}

Status run(int argc, char** argv) {
  if (argc != 6) return Error::New("usage: ostcli-docgen OUT_DIR PAGE_DIR OSTREL_LOCAL VERSION DATE");
  const fs::path out_dir = fs::absolute(argv[1]);
  const fs::path page_dir = fs::absolute(argv[2]);
  const std::string server = fs::absolute(argv[3]).string();
  const std::string version = argv[4], date = argv[5];

  OSTCLI_TRY(Program server_program, ProbeOptionList("ostrel-local", server));
  OSTCLI_TRY(fs::path home, scratchHome());
  Result<Program> client_program = ProbeOstcli();
  std::error_code ec;
  fs::current_path(page_dir, ec);
  fs::remove_all(home, ec);
  if (!client_program.ok()) return client_program.error();

  OSTCLI_RETURN_IF_ERROR(writeAll(*client_program, out_dir, page_dir, version, date));
  return writeAll(server_program, out_dir, page_dir, version, date);
}

}  // namespace

int main(int argc, char** argv) {
  Status st = run(argc, argv);
  if (!st.ok()) {
    std::cerr << "ostcli-docgen: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}
