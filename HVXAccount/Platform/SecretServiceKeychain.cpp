// The Secret Service keychain. libsecret does the protocol (the encrypted transfer session, item and
// collection calls); this file adds what a library inside a desktop app needs on top:
//  - a private connection per operation, to the bus chosen in the options, that never exits the process
//    when the bus goes away (GLib's shared session connection would) and never launches a bus;
//  - one deadline per operation: a watchdog cancels every pending call when it passes, so a missing,
//    hung or slow service ends in errSecNotAvailable instead of a hang;
//  - a service class whose prompts are refused at once, so no unlock or confirmation window ever
//    appears: a locked keyring is reported as errSecInteractionNotAllowed;
//  - secrets read with the Secret Service's GetSecrets on that connection, whose reply is freed here:
//    libsecret's own read (0.20.5) loses its reply message, about 2.4 KB each time.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#undef SECRET_API_SUBJECT_TO_CHANGE

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/KeychainDetail.h"

namespace hvx::platform {
namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

// The item schema: one attribute per part of the identity.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kSchemaName = "com.halvex.HVXAccount.GenericPassword";
constexpr const char* kClassAttribute = "class";
constexpr const char* kGenericPasswordClass = "genp";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccessGroupAttribute = "access-group";
constexpr const char* kContentType = "application/octet-stream";

// ---- Refused prompts

GQuark promptRefusedQuark() { return g_quark_from_static_string("hvx-keychain-prompt-refused"); }

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, promptRefusedQuark(), 1, "the keyring asked for a prompt, which is not allowed");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer userData) {
  g_autoptr(GTask) task = g_task_new(self, cancellable, callback, userData);
  g_task_return_new_error(task, promptRefusedQuark(), 1,
                          "the keyring asked for a prompt, which is not allowed");
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// libsecret's constructor points every service at the shared session bus; this one goes back to the
// connection it was given, so that the operation's private connection is used.
GObject* promptlessServiceConstructor(GType type, guint count, GObjectConstructParam* properties) {
  auto* secretServiceClass = G_OBJECT_CLASS(g_type_class_peek(SECRET_TYPE_SERVICE));
  GObject* object = secretServiceClass->constructor(type, count, properties);
  g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return object;
}

void promptlessServiceClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->constructor = promptlessServiceConstructor;
  auto* serviceClass = static_cast<SecretServiceClass*>(klass);
  serviceClass->prompt_sync = refusePromptSync;
  serviceClass->prompt_async = refusePromptAsync;
  serviceClass->prompt_finish = refusePromptFinish;
}

// A SecretService on the connection it is given, whose prompts fail at once.
GType promptlessServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "HVXPromptlessSecretService", sizeof(SecretServiceClass),
      promptlessServiceClassInit, sizeof(SecretService), nullptr, GTypeFlags(0));
  return type;
}

// ---- Statuses

bool isRemoteError(const GError* error, const char* name) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
  return remote && g_strcmp0(remote, name) == 0;
}

KeychainStatus statusForError(const GError* error) {
  if (!error) return errSecInternalComponent;
  if (error->domain == promptRefusedQuark()) return errSecInteractionNotAllowed;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return errSecInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return errSecItemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS:
        return errSecDuplicateItem;
      default:
        return errSecInternalComponent;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return errSecNotAvailable;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return errSecItemNotFound;
      default:
        return errSecInternalComponent;
    }
  }
  if (isRemoteError(error, "org.freedesktop.Secret.Error.IsLocked")) return errSecInteractionNotAllowed;
  if (isRemoteError(error, "org.freedesktop.Secret.Error.NoSuchObject")) return errSecItemNotFound;
  if (g_dbus_error_is_remote_error(error)) return errSecInternalComponent;
  // Local I/O failures: the bus is gone, the connection closed, or the deadline cancelled the call.
  if (error->domain == G_IO_ERROR) return errSecNotAvailable;
  return errSecInternalComponent;
}

// ---- The deadline of one operation

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), end_(std::chrono::steady_clock::now() + timeout) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_until(lock, end_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }

  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The time left, as a D-Bus call time-out in milliseconds (at least 1).
  int remainingMilliseconds() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, left.count()));
  }

 private:
  GCancellable* const cancellable_;
  const std::chrono::steady_clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watchdog_;
};

// ---- The connection of one operation

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      g_autofree gchar* escaped = g_dbus_address_escape_value(path.c_str());
      return std::string("unix:path=") + escaped;
    }
  }
  return std::nullopt;
}

// A private connection to the bus and a Secret Service proxy (for writes with libsecret's transfer
// session open), made and torn down on the calling thread inside a main context of its own.
class Session {
 public:
  explicit Session(const Deadline& deadline) : deadline_(deadline), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }

  ~Session() {
    if (service_) g_object_unref(service_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, deadline_.cancellable(), nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the operation sends or reads of secrets: libsecret's encrypted transfer session is opened only
  // for writes (reads open their own, see readSecret).
  enum class Transfer { None, Encrypted };

  // Connects and, for Transfer::Encrypted, opens libsecret's transfer session. errSecNotAvailable when
  // there is no bus, no Secret Service on it, or no answer in time.
  KeychainStatus open(const std::optional<std::string>& busAddress, Transfer transfer) {
    const auto address = busAddress ? busAddress : sessionBusAddress();
    if (!address) return errSecNotAvailable;
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline_.cancellable(), &error);
    if (!connection_) return errSecNotAvailable;
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // libsecret's constructor sets the bus name, object path and interface itself (setting them here
    // too would leak the first copies).
    service_ = static_cast<SecretService*>(g_initable_new(
        promptlessServiceType(), deadline_.cancellable(), &error, "g-connection", connection_, "flags",
        transfer == Transfer::Encrypted ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE, nullptr));
    if (!service_) {
      const KeychainStatus status = statusForError(error);
      // Whatever kept the session from opening, no Secret Service answered.
      return status == errSecInternalComponent ? errSecNotAvailable : status;
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service_), deadline_.remainingMilliseconds());
    return errSecSuccess;
  }

  SecretService* service() const { return service_; }
  GDBusConnection* connection() const { return connection_; }
  GCancellable* cancellable() const { return deadline_.cancellable(); }
  int timeout() const { return deadline_.remainingMilliseconds(); }

 private:
  const Deadline& deadline_;
  GMainContext* const context_;
  GDBusConnection* connection_ = nullptr;
  SecretService* service_ = nullptr;
};

// ---- Items

struct Matches {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

GHashTable* newAttributeTable() { return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free); }

void putAttribute(GHashTable* table, const char* name, const std::string& value) {
  g_hash_table_replace(table, g_strdup(name), g_strdup(value.c_str()));
}

// Calls `method` of the Secret Service object at `path` on the operation's connection: the reply, of
// `replyType`, or null with `error` set.
GVariant* callService(Session& session, const char* path, const char* interface, const char* method,
                      GVariant* parameters, const GVariantType* replyType, GError** error) {
  return g_dbus_connection_call_sync(
      session.connection(), g_dbus_proxy_get_name(G_DBUS_PROXY(session.service())), path, interface, method,
      parameters, replyType, G_DBUS_CALL_FLAGS_NONE, session.timeout(), session.cancellable(), error);
}

// Whether the item at `path` has an access group; nullopt when its attributes cannot be read.
std::optional<bool> itemHasAccessGroup(Session& session, const char* path) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      callService(session, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", kItemInterface, "Attributes"), G_VARIANT_TYPE("(v)"), &error);
  if (!reply) return std::nullopt;
  g_autoptr(GVariant) boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) return std::nullopt;
  const gchar* group = nullptr;
  return g_variant_lookup(boxed, kAccessGroupAttribute, "&s", &group);
}

// The schema's attributes for the parts of the identity that `query` gives.
GHashTable* newIdentityAttributes(const KeychainQuery& query) {
  GHashTable* attributes = newAttributeTable();
  putAttribute(attributes, kSchemaAttribute, kSchemaName);
  putAttribute(attributes, kClassAttribute, kGenericPasswordClass);
  if (query.account) putAttribute(attributes, kAccountAttribute, *query.account);
  if (query.service) putAttribute(attributes, kServiceAttribute, *query.service);
  if (query.accessGroup) putAttribute(attributes, kAccessGroupAttribute, *query.accessGroup);
  return attributes;
}

// The items that `query` matches. The Secret Service matches present attributes; whether an item has
// an access group at all (for a query without one) is checked here, item by item.
KeychainStatus search(Session& session, const KeychainQuery& query, Matches& matches) {
  g_autoptr(GHashTable) attributes = newIdentityAttributes(query);
  g_auto(GStrv) unlocked = nullptr;
  g_auto(GStrv) locked = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(session.service(), nullptr, attributes,
                                                 session.cancellable(), &unlocked, &locked, &error)) {
    return statusForError(error);
  }

  const bool wantGroup = query.useDataProtectionKeychain.value_or(false);
  auto keep = [&](const char* path, bool isLocked) {
    if (query.accessGroup) return true;
    const auto hasGroup = itemHasAccessGroup(session, path);
    // A locked item whose attributes cannot be read still counts: it may be the one asked for.
    if (!hasGroup) return isLocked;
    return *hasGroup == wantGroup;
  };
  for (gchar** path = unlocked; path && *path; ++path) {
    if (keep(*path, false)) matches.unlocked.emplace_back(*path);
  }
  for (gchar** path = locked; path && *path; ++path) {
    if (keep(*path, true)) matches.locked.emplace_back(*path);
  }
  return errSecSuccess;
}

// The value of the item at `path`, from the reply of GetSecrets over a transfer session without
// encryption ("plain") that ends with the operation's private connection. The reply is the only copy
// of the secret on the way and is freed here.
KeychainStatus readSecret(Session& session, const std::string& path, KeychainBytes& value) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) opened =
      callService(session, kServicePath, kServiceInterface, "OpenSession",
                  g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), &error);
  if (!opened) return statusForError(error);
  const gchar* transfer = nullptr;
  g_variant_get_child(opened, 1, "&o", &transfer);

  const gchar* const items[] = {path.c_str(), nullptr};
  g_autoptr(GVariant) reply =
      callService(session, kServicePath, kServiceInterface, "GetSecrets",
                  g_variant_new("(^aoo)", items, transfer), G_VARIANT_TYPE("(a{o(oayays)})"), &error);
  if (!reply) return statusForError(error);
  g_autoptr(GVariant) secrets = g_variant_get_child_value(reply, 0);
  g_autoptr(GVariant) secret = g_variant_lookup_value(secrets, path.c_str(), G_VARIANT_TYPE("(oayays)"));
  // The service leaves out an item that it cannot read: one deleted or locked since the search.
  if (!secret) return errSecItemNotFound;
  g_autoptr(GVariant) bytes = g_variant_get_child_value(secret, 2);
  gsize length = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
  value.assign(data, data + length);
  return errSecSuccess;
}

SecretValue* newValue(const KeychainBytes& bytes) {
  static const gchar empty[] = "";
  const auto* data = bytes.empty() ? empty : reinterpret_cast<const gchar*>(bytes.data());
  return secret_value_new(data, static_cast<gssize>(bytes.size()), kContentType);
}

// The items that `query` matches, for an operation that must reach every one of them before it
// touches any.
KeychainStatus searchReachable(Session& session, const KeychainQuery& query, Matches& matches) {
  if (auto status = search(session, query, matches)) return status;
  if (!matches.locked.empty()) return errSecInteractionNotAllowed;
  if (matches.unlocked.empty()) return errSecItemNotFound;
  return errSecSuccess;
}

// Operations of every Secret Service keychain of the process run one at a time: libsecret's shared
// state (its secure memory, the transfer-session crypto) is then never used from two threads at once,
// and an add's duplicate check and creation form one step.
std::mutex& operationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs `body` on an open session, under the operation lock and within the deadline of `options`.
template <typename Body>
KeychainStatus withSession(const SecretServiceKeychain::Options& options, Session::Transfer transfer,
                           Body&& body) {
  std::lock_guard lock(operationMutex());
  Deadline deadline(options.timeout);
  Session session(deadline);
  if (auto status = session.open(options.busAddress, transfer)) return status;
  return body(session);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() : SecretServiceKeychain(Options{}) {}

SecretServiceKeychain::SecretServiceKeychain(Options options) : options_(std::move(options)) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

KeychainStatus SecretServiceKeychain::add(const KeychainQuery& attributes) {
  if (auto status = keychain_detail::checkAdd(attributes)) return status;
  // The duplicate check and the creation are one step, so that two racing adds of one identity never
  // leave two items.
  return withSession(options_, Session::Transfer::Encrypted, [&](Session& session) -> KeychainStatus {
    KeychainQuery identity;
    identity.itemClass = attributes.itemClass;
    identity.account = attributes.account.value_or("");
    identity.service = attributes.service.value_or("");
    identity.accessGroup = attributes.accessGroup;
    Matches existing;
    if (auto status = search(session, identity, existing)) return status;
    if (!existing.unlocked.empty()) return errSecDuplicateItem;
    // An item of the identity that is locked can be neither written nor replaced: the keyring is locked.
    if (!existing.locked.empty()) return errSecInteractionNotAllowed;

    g_autoptr(GError) error = nullptr;
    g_autofree gchar* collection =
        secret_service_read_alias_dbus_path_sync(session.service(), "default", session.cancellable(), &error);
    if (error) return statusForError(error);
    if (!collection || g_strcmp0(collection, "/") == 0) return errSecNoSuchKeychain;

    g_autoptr(GHashTable) itemAttributes = newIdentityAttributes(identity);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter iterator;
    gpointer name = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iterator, itemAttributes);
    while (g_hash_table_iter_next(&iterator, &name, &value)) {
      g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(name),
                            static_cast<const char*>(value));
    }

    g_autoptr(GHashTable) properties = g_hash_table_new_full(
        g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    const std::string label = *identity.service + ": " + *identity.account;
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));

    g_autoptr(SecretValue) secret = newValue(attributes.valueData.value_or(KeychainBytes{}));
    g_autofree gchar* path =
        secret_service_create_item_dbus_path_sync(session.service(), collection, properties, secret,
                                                  SECRET_ITEM_CREATE_NONE, session.cancellable(), &error);
    return path ? errSecSuccess : statusForError(error);
  });
}

KeychainStatus SecretServiceKeychain::copyMatching(const KeychainQuery& query,
                                                   std::optional<KeychainBytes>* data) {
  if (data) data->reset();
  if (auto status = keychain_detail::checkCopyMatching(query)) return status;
  return withSession(options_, Session::Transfer::None, [&](Session& session) -> KeychainStatus {
    Matches matches;
    if (auto status = search(session, query, matches)) return status;
    if (matches.unlocked.empty())
      return matches.locked.empty() ? errSecItemNotFound : errSecInteractionNotAllowed;
    // Without a place for the value, whether it exists is the whole answer: the secret is not read.
    if (!query.returnData.value_or(false) || !data) return errSecSuccess;
    KeychainBytes value;
    if (auto status = readSecret(session, matches.unlocked.front(), value)) return status;
    *data = std::move(value);
    return errSecSuccess;
  });
}

KeychainStatus SecretServiceKeychain::update(const KeychainQuery& query,
                                             const KeychainQuery& attributesToUpdate) {
  if (auto status = keychain_detail::checkUpdate(query, attributesToUpdate)) return status;
  return withSession(options_, Session::Transfer::Encrypted, [&](Session& session) -> KeychainStatus {
    Matches matches;
    if (auto status = searchReachable(session, query, matches)) return status;

    g_autoptr(SecretValue) secret = newValue(*attributesToUpdate.valueData);
    for (const std::string& path : matches.unlocked) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(SecretItem) item = secret_item_new_for_dbus_path_sync(
          session.service(), path.c_str(), SECRET_ITEM_NONE, session.cancellable(), &error);
      if (!item) return statusForError(error);
      if (!secret_item_set_secret_sync(item, secret, session.cancellable(), &error))
        return statusForError(error);
    }
    return errSecSuccess;
  });
}

KeychainStatus SecretServiceKeychain::deleteItems(const KeychainQuery& query) {
  if (auto status = keychain_detail::checkDelete(query)) return status;
  return withSession(options_, Session::Transfer::None, [&](Session& session) -> KeychainStatus {
    Matches matches;
    if (auto status = searchReachable(session, query, matches)) return status;
    for (const std::string& path : matches.unlocked) {
      g_autoptr(GError) error = nullptr;
      if (!secret_service_delete_item_dbus_path_sync(session.service(), path.c_str(), session.cancellable(),
                                                     &error)) {
        return statusForError(error);
      }
    }
    return errSecSuccess;
  });
}

}  // namespace hvx::platform
