// A fresh private directory (mode 0700) under the temporary directory, removed with everything in it
// when the object goes away. Not copyable; safe to read from any thread.
#pragma once

#include <string>

namespace hvx::harness {

class TemporaryDirectory {
 public:
  // Makes "<temporary directory>/<prefix>XXXXXX"; throws std::runtime_error when it cannot.
  explicit TemporaryDirectory(const std::string& prefix = "hvx-test-");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace hvx::harness
