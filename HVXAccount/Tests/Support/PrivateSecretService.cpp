/*
 * Sets up a session bus of its own, and on request a gnome-keyring daemon on it, with their files
 * under one temporary directory. The constructor does this in a fixed order: directories, bus
 * configuration, bus, then the daemon, which needs the address the bus has printed. A step that is
 * found to have failed leaves a reason and returns with ready_ still false. The address is stored
 * before the keyring step, so it can be set on an object that never became ready.
 */
#include "HVXAccount/Tests/Support/PrivateSecretService.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "HVXAccount/Platform/Keychain.h"

namespace hvx::test {
namespace {

// A session-type bus that listens in `directory`, lets every peer of this user talk to every other,
// and has no service directories, so nothing is started on demand.
std::string busConfiguration(const std::string& directory) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         directory +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateSecretService::PrivateSecretService(Keyring keyring) {
  const std::string root = directory_.path();
  for (const char* name : {"/bus", "/home", "/data", "/run"}) ::mkdir((root + name).c_str(), 0700);
  {
    // The inner block closes the stream, which flushes the configuration to disk before
    // dbus-daemon reads it.
    std::ofstream configuration(root + "/bus.conf");
    configuration << busConfiguration(root + "/bus");
  }
  // With unix:dir the daemon picks the socket name itself, so the address has to be learned from
  // the line it prints. --nofork keeps it the process that was started here, so that bus_ can end
  // it.
  bus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + root + "/bus.conf"});
  const auto address = bus_->started() ? bus_->readLine() : std::nullopt;
  if (!address || address->empty()) {
    reason_ = "dbus-daemon did not start";
    return;
  }
  address_ = *address;
  // Without a keyring the bus alone is the finished state; keyring_ stays null and the
  // destructor's reset of it does nothing.
  if (keyring == Keyring::None) {
    ready_ = true;
    return;
  }

  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  std::string password;
  // --unlock makes the daemon take the login password from its standard input and create the login
  // keyring if it has none. Without the option no login keyring is made, which is the NoCollection
  // state.
  if (keyring == Keyring::Unlocked) {
    argv.push_back("--unlock");
    password = "private-test-keyring";  // a throwaway keyring in a temporary directory
  }
  // The address puts the daemon on the private bus, and the three directory variables keep its
  // files out of the user's real home.
  keyring_ = std::make_unique<BackgroundProcess>(argv,
                                                 EnvironmentChanges{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                                    {"HOME", root + "/home"},
                                                                    {"XDG_DATA_HOME", root + "/data"},
                                                                    {"XDG_RUNTIME_DIR", root + "/run"},
                                                                    {"GNOME_KEYRING_CONTROL", std::nullopt},
                                                                    {"DISPLAY", std::nullopt},
                                                                    {"WAYLAND_DISPLAY", std::nullopt}},
                                                 password);
  if (!keyring_->started()) {
    reason_ = "gnome-keyring-daemon did not start";
    return;
  }
  // Ready once the Secret Service answers on the bus (a search of nothing answers "not found").
  platform::SecretServiceKeychain keychain({address_, std::chrono::milliseconds(2000)});
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::GenericPassword;
  query.account = "hvx-private-secret-service-probe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is checked only between queries, so a slow last query can end after the 20
  // seconds are over.
  while (std::chrono::steady_clock::now() < deadline) {
    // Only "not found" proves that the service searched and answered; another status, such as an
    // error while the daemon is still starting, leads to a new try after 20 ms.
    if (keychain.copyMatching(query, nullptr) == platform::errSecItemNotFound) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reason_ = "gnome-keyring-daemon did not answer on the private bus";
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring daemon is a client of the bus, so it goes first. directory_ is declared before
  // both processes and is therefore removed after them.
  keyring_.reset();
  bus_.reset();
}

bool PrivateSecretService::lockLoginKeyring() {
  const auto result = runProcess({"dbus-send", "--bus=" + address_, "--print-reply", "--reply-timeout=5000",
                                  "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                  "org.freedesktop.Secret.Service.Lock",
                                  "array:objpath:/org/freedesktop/secrets/collection/login"});
  // Exit status 0 only says that a reply came. Lock replies with the objects it locked without a
  // prompt, so the collection's path must be among the output too.
  return result.exitStatus == 0 &&
         result.output.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
}

}  // namespace hvx::test
