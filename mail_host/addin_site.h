// Where an add-in library plugs into the mail program: loads the library
// by path, has it register its classes, creates its connection object and
// drives it through connecting and disconnecting.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail_host/host_application.h"

namespace ostrella::mailhost {

// The ProgID of the suite's add-in.
inline constexpr std::string_view kAddInProgId = "OstrellaForOutlook.Connect";

class AddInSite {
 public:
  // Loads the library at `library` (dlopen), calls its DllRegisterServer and
  // creates `progId` from the class table; fails with the loader's or the
  // class table's message.
  static Result<std::unique_ptr<AddInSite>> load(const std::filesystem::path& library,
                                                 std::string_view progId = kAddInProgId);
  AddInSite(const AddInSite&) = delete;
  AddInSite& operator=(const AddInSite&) = delete;
  // Disconnects when still connected.
  ~AddInSite();

  // Connects the add-in to `app`: OnConnection(app, 1, nothing, empty
  // array), then OnStartupComplete(empty array). Both run even when the
  // first fails; the first failure is returned.
  Status connect(std::shared_ptr<HostApplication> app);
  // Disconnects: closes the application's windows (each raises Close), then
  // OnBeginShutdown(empty array), OnDisconnection(1, empty array), drops the
  // add-in and asks the library DllCanUnloadNow. Every step runs; the first
  // failure is returned. Nothing happens when not connected.
  Status disconnect();

  bool connected() const { return connected_; }
  // The add-in's connection object (nullptr after disconnect).
  const ObjectRef& addIn() const { return addIn_; }
  // DllCanUnloadNow's answer after disconnect (0: nothing of the library
  // lives); nullopt before, or when the library does not export it.
  std::optional<int> canUnloadNow() const { return canUnloadNow_; }

 private:
  AddInSite(void* handle, ObjectRef addIn) : handle_(handle), addIn_(std::move(addIn)) {}

  void* handle_;  // never closed: the library may have threads or objects still alive
  ObjectRef addIn_;
  std::shared_ptr<HostApplication> app_;
  bool connected_ = false;
  std::optional<int> canUnloadNow_;
};

}  // namespace ostrella::mailhost
