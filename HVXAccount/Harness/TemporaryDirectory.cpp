/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "HVXAccount/Harness/TemporaryDirectory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace hvx::harness {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The overload with an error code does not throw for file system errors, which in a destructor
  // would end the program.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

}  // namespace hvx::harness
