// Loading and connecting an add-in library.
#include "mail_host/addin_site.h"

#include <dlfcn.h>

#include <vector>

namespace ostrella::mailhost {

namespace {

using ExportFn = int (*)();

// Calls `member` of `addIn`; keeps the first failure in `first`.
void step(const ObjectRef& addIn, std::string_view member, std::vector<Variant> args, Status& first) {
  auto r = addIn->call(member, std::move(args));
  // A Status converts to true while it holds no error, so only the first failure is stored and
  // later ones are dropped. The member name is put in front of the message.
  if (!r && first) first = makeError(r.error().code, std::string(member) + ": " + r.error().message);
}

// Passed as the array argument to each add-in callback below.
Variant emptyArray() { return Variant(std::vector<std::string>{}); }

}  // namespace

Result<std::unique_ptr<AddInSite>> AddInSite::load(const std::filesystem::path& library, std::string_view progId) {
  // RTLD_NOW resolves every undefined symbol at load time, so a library with unresolved references
  // fails here rather than on a later call. RTLD_LOCAL keeps its symbols from resolving references
  // of libraries loaded afterwards.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return makeError(Error::Code::kNotFound, "cannot load " + library.string() + ": " + (why ? why : "unknown error"));
  }
  auto registerServer = reinterpret_cast<ExportFn>(::dlsym(handle, "DllRegisterServer"));
  if (!registerServer) return makeError(Error::Code::kNotFound, library.string() + " exports no DllRegisterServer");
  // Any nonzero return counts as failure, and the code goes into the message.
  if (const int rc = registerServer(); rc != 0)
    return makeError(library.string() + ": DllRegisterServer failed (" + std::to_string(rc) + ")");
  auto addIn = automation::createObject(progId);
  if (!addIn) return addIn.error();
  return std::unique_ptr<AddInSite>(new AddInSite(handle, std::move(*addIn)));
}

// Any teardown failure is discarded here.
AddInSite::~AddInSite() { (void)disconnect(); }

Status AddInSite::connect(std::shared_ptr<HostApplication> app) {
  if (connected_) return makeError(Error::Code::kInvalidArgument, "the add-in is connected already");
  if (!addIn_) return makeError(Error::Code::kInvalidArgument, "the add-in has been dropped");
  app_ = std::move(app);
  // Marked connected before the callbacks run, so even when they fail, disconnect and the
  // destructor still run the teardown.
  connected_ = true;
  Status first;
  step(addIn_, "OnConnection", {Variant(ObjectRef(app_)), Variant(std::int32_t{1}), Variant(), emptyArray()}, first);
  step(addIn_, "OnStartupComplete", {emptyArray()}, first);
  return first;
}

Status AddInSite::disconnect() {
  if (!connected_) return {};
  // Cleared first, so a second call, including the destructor's after an explicit disconnect,
  // returns at once.
  connected_ = false;
  Status first;
  // The add-in tears its work down when its window closes.
  for (const auto& e : app_->explorers()) e->close();
  step(addIn_, "OnBeginShutdown", {emptyArray()}, first);
  step(addIn_, "OnDisconnection", {Variant(std::int32_t{1}), emptyArray()}, first);
  // The add-in object and the application are released before DllCanUnloadNow is asked, so the
  // host's own references no longer count against its answer.
  addIn_.reset();
  app_.reset();
  // canUnloadNow_ keeps its earlier value, nullopt, when the library has no such export.
  if (auto canUnload = reinterpret_cast<ExportFn>(::dlsym(handle_, "DllCanUnloadNow"))) canUnloadNow_ = canUnload();
  return first;
}

}  // namespace ostrella::mailhost
