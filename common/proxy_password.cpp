// The proxy password store over libsecret.
//
// Attention: a libsecret call can block for a long time: on a bus that
// accepts the connection but never answers, on a service that waits for an
// unlock prompt, or while D-Bus activation starts a keyring. Each call
// therefore runs on a worker thread with a cancellable, and the caller waits
// only up to its limits; a worker that outlives them is cancelled and handed
// to the process's late workers, joined once finished or at process exit.
#include "common/proxy_password.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/settings.h"

namespace ostrella {

namespace {

// One item per user: the schema name and one attribute find it again.
const SecretSchema kSchema = {
    "net.ostrella.ProxyPassword",
    SECRET_SCHEMA_NONE,
    {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr char kAttribute[] = "setting";
constexpr char kAttributeValue[] = "ProxyPass";
constexpr char kLabel[] = "Ostrella proxy password";

// Whether a session bus is configured, found the way GDBus finds it. Without
// one GDBus would try to autolaunch a bus, which may start a keyring that
// then waits for a prompt nobody sees.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string takeMessage(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// The state a caller and its worker share; whoever leaves last frees it.
struct Call {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool done = false;
  Result<std::string> result = makeError("not run");
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

using Operation = std::function<Result<std::string>(GCancellable* cancellable, std::string_view secret)>;

// Cancelled workers that had not finished when their caller gave up. Each
// holds its own share of its call's state; they are joined when the next
// one arrives (the finished ones) and when the process ends (all, each
// already cancelled, so none keeps the exit waiting long).
class LateWorkers {
 public:
  ~LateWorkers() {
    std::lock_guard lock(mu_);
    workers_.clear();  // jthread joins
  }
  void add(std::shared_ptr<Call> call, std::jthread worker) {
    std::lock_guard lock(mu_);
    std::erase_if(workers_, [](const Late& late) {
      std::lock_guard callLock(late.call->mutex);
      return late.call->done;
    });
    workers_.push_back({std::move(call), std::move(worker)});
  }

 private:
  struct Late {
    std::shared_ptr<Call> call;
    std::jthread worker;
  };
  std::mutex mu_;
  std::vector<Late> workers_;
};

LateWorkers& lateWorkers() {
  static LateWorkers workers;
  return workers;
}

Result<std::string> runBounded(const Operation& op, std::string_view secret, keyring::Limits limits) {
  if (!sessionBusConfigured())
    return makeError(Error::Code::kUnavailable, "no session bus for a Secret Service");
  auto call = std::make_shared<Call>();
  std::jthread worker([call, op, text = std::string(secret)]() mutable {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call->cancellable, &error);
    Result<std::string> result = makeError("");
    if (!service) {
      result = makeError(Error::Code::kUnavailable, "no Secret Service: " + takeMessage(error));
    } else {
      {
        std::lock_guard lock(call->mutex);
        call->connected = true;
      }
      call->changed.notify_all();
      result = op(call->cancellable, text);
      g_object_unref(service);
    }
    // The secret's copy does not outlive the call.
    std::fill(text.begin(), text.end(), '\0');
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
    call->done = true;
    call->changed.notify_all();
  });

  std::unique_lock lock(call->mutex);
  const auto start = std::chrono::steady_clock::now();
  bool finished = call->changed.wait_until(lock, start + limits.connect,
                                           [&] { return call->connected || call->done; });
  if (finished && !call->done)
    finished = call->changed.wait_until(lock, start + limits.connect + limits.call, [&] { return call->done; });
  if (!finished) {
    g_cancellable_cancel(call->cancellable);
    // A cancelled call normally ends at once; one that does not is left
    // behind rather than waited for.
    call->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return call->done; });
  }
  if (!finished) {
    Error late = makeError(Error::Code::kTimeout, call->connected ? "the Secret Service did not answer in time"
                                                                  : "no Secret Service answered in time");
    if (!call->done) {
      lock.unlock();
      lateWorkers().add(call, std::move(worker));
      return late;
    }
    // Finished as it was cancelled: a success still counts.
    Result<std::string> result = call->result.ok() ? std::move(call->result) : Result<std::string>(late);
    lock.unlock();
    worker.join();
    return result;
  }
  Result<std::string> result = std::move(call->result);
  lock.unlock();
  worker.join();
  return result;
}

Result<std::string> storeOp(GCancellable* cancellable, std::string_view secret) {
  GError* error = nullptr;
  const std::string text(secret);
  if (!secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(), cancellable, &error,
                                  kAttribute, kAttributeValue, nullptr))
    return makeError(Error::Code::kFailed, "the keyring refused the password: " + takeMessage(error));
  return std::string();
}

Result<std::string> lookupOp(GCancellable* cancellable, std::string_view) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&kSchema, cancellable, &error, kAttribute, kAttributeValue, nullptr);
  if (error) return makeError(Error::Code::kFailed, "the keyring lookup failed: " + takeMessage(error));
  if (!found) return makeError(Error::Code::kNotFound, "the keyring holds no proxy password");
  std::string secret(found);
  secret_password_free(found);
  return secret;
}

Result<std::string> clearOp(GCancellable* cancellable, std::string_view) {
  GError* error = nullptr;
  secret_password_clear_sync(&kSchema, cancellable, &error, kAttribute, kAttributeValue, nullptr);
  if (error) return makeError(Error::Code::kFailed, "the keyring did not remove the password: " + takeMessage(error));
  return std::string();
}

// Any item with the attribute, whichever program's schema stored it.
Result<std::string> lookupByAttributeOp(GCancellable* cancellable, const std::string& attribute,
                                        const std::string& value) {
  const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&schema, cancellable, &error, attribute.c_str(), value.c_str(), nullptr);
  if (error) return makeError(Error::Code::kFailed, "the keyring lookup failed: " + takeMessage(error));
  if (!found) return makeError(Error::Code::kNotFound, "the keyring holds no item with " + attribute + " " + value);
  std::string secret(found);
  secret_password_free(found);
  return secret;
}

Status toStatus(const Result<std::string>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

namespace keyring {

Status store(std::string_view secret, Limits limits) { return toStatus(runBounded(storeOp, secret, limits)); }
Result<std::string> lookup(Limits limits) { return runBounded(lookupOp, {}, limits); }
Status clear(Limits limits) { return toStatus(runBounded(clearOp, {}, limits)); }

Result<std::string> lookupByAttribute(std::string_view attribute, std::string_view value, Limits limits) {
  return runBounded(
      [attribute = std::string(attribute), value = std::string(value)](GCancellable* cancellable, std::string_view) {
        return lookupByAttributeOp(cancellable, attribute, value);
      },
      {}, limits);
}

}  // namespace keyring

std::string resolveProxyPassword(std::string_view stored) {
  if (stored != kKeyringMarker) return std::string(stored);
  auto secret = keyring::lookup();
  if (!secret) {
    writeLog(programName() + ".main.resolveProxyPassword", secret.error().message);
    return {};
  }
  return std::move(*secret);
}

Result<PasswordPlace> saveProxyPassword(std::string_view password) {
  if (password.empty()) {
    // Only a marker says a copy may sit in the keyring; without one the
    // keyring is not asked, so a missing keyring costs no wait.
    auto previous = settings::getString(settings::ProxyPass);
    if (auto st = settings::saveString(settings::ProxyPass, ""); !st) return st.error();
    if (previous && *previous == kKeyringMarker) {
      if (auto st = keyring::clear(); !st)
        writeLog(programName() + ".main.saveProxyPassword", st.error().message);
    }
    return PasswordPlace::kSettings;
  }
  auto stored = keyring::store(password);
  if (stored) {
    if (auto st = settings::saveString(settings::ProxyPass, kKeyringMarker); !st) return st.error();
    return PasswordPlace::kKeyring;
  }
  writeLog(programName() + ".main.saveProxyPassword", stored.error().message);
  // The marker itself cannot be kept as a plain value: it would read back
  // as "look in the keyring".
  if (password == kKeyringMarker)
    return makeError(Error::Code::kInvalidArgument, "this password can only be kept in a keyring");
  if (auto st = settings::saveString(settings::ProxyPass, password); !st) return st.error();
  return PasswordPlace::kSettings;
}

}  // namespace ostrella
