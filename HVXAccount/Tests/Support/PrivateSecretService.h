// A private D-Bus bus for keychain tests: a dbus-daemon of its own on which nothing can be activated,
// optionally with a gnome-keyring Secret Service, so a test can produce states that the shared test
// keyring must not be put in (no Secret Service at all, no default collection, a locked keyring).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx::test {

class PrivateSecretService {
 public:
  enum class Keyring {
    None,          // no Secret Service on the bus
    NoCollection,  // gnome-keyring without a login keyring: no default collection
    Unlocked,      // gnome-keyring with an unlocked login keyring as the default collection
  };

  // Starts the bus and, unless Keyring::None, gnome-keyring on it. Check ready() (and reason()).
  explicit PrivateSecretService(Keyring keyring);
  ~PrivateSecretService();

  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  // The D-Bus address of the private bus.
  const std::string& address() const { return address_; }

  // Locks the login keyring without a prompt (Secret Service Lock); false when that failed.
  bool lockLoginKeyring();

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<BackgroundProcess> bus_;
  std::unique_ptr<BackgroundProcess> keyring_;
  std::string address_;
  std::string reason_;
  bool ready_ = false;
};

}  // namespace hvx::test
