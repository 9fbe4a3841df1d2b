#include "stagedfolder.h"

#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "errors.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNameAttempts = 100;
constexpr int kMostLinks = 40;  // As the system follows at most.

[[noreturn]] void WriteFailed() { throw RunError(kExitWrite, messages::kBundleWriteFailed); }
[[noreturn]] void FolderInUse() { throw RunError(kExitUsageOrCopy, messages::kBundleFolderInUse); }

bool IsEmptyFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error) && fs::is_empty(path, error) && !error;
}

// Creates a new folder beside `final`, named after it, hidden where names
// starting with "." are; returns its path.
fs::path MakeHiddenFolderBeside(const fs::path& final) {
  std::random_device device;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = ".";
    name.append(final.filename().string()).append(".partial-");
    name.append(std::to_string(device() % 1000000000u));
    fs::path staged = final;
    staged.replace_filename(name);
    std::error_code error;
    if (fs::create_directory(staged, error)) return staged;
    if (error) WriteFailed();
  }
  WriteFailed();
}

// The path that `path` names once every symbolic link at its end is
// followed, so that a link to a folder, or to where one is to be, is
// written through rather than replaced.
fs::path FollowLinks(fs::path path) {
  std::error_code error;
  for (int followed = 0; followed < kMostLinks && fs::is_symlink(path, error); ++followed) {
    const fs::path target = fs::read_symlink(path, error);
    if (error) WriteFailed();
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

StagedFolder::StagedFolder(fs::path final) : final_(std::move(final)) {
  // An empty path names no folder of its own: the bundle's files would land
  // in the current folder, among whatever it holds.
  if (final_.empty()) FolderInUse();
  // A path that ends in a separator names the folder before it.
  if (!final_.has_filename()) final_ = final_.parent_path();
  final_ = FollowLinks(final_);
  std::error_code error;
  if (fs::exists(final_, error) && !IsEmptyFolder(final_)) FolderInUse();
  const fs::path parent = fs::absolute(final_, error).parent_path();
  fs::create_directories(parent, error);
  if (error) WriteFailed();
  HoldInterrupts();
  try {
    staged_ = MakeHiddenFolderBeside(final_);
  } catch (...) {
    ReleaseInterrupts();
    throw;
  }
}

StagedFolder::~StagedFolder() {
  if (!completed_) {
    std::error_code error;
    fs::remove_all(staged_, error);
  }
  ReleaseInterrupts();
}

void StagedFolder::complete() {
  CheckInterrupts();
  std::error_code error;
  fs::rename(staged_, final_, error);
  // Some systems move a folder only onto a place that is free.
  if (error && IsEmptyFolder(final_) && fs::remove(final_, error))
    fs::rename(staged_, final_, error);
  if (error) {
    if (fs::exists(final_) && !IsEmptyFolder(final_)) FolderInUse();
    WriteFailed();
  }
  completed_ = true;
}

void CheckInterrupts() {
  if (const int signal = HeldInterrupt(); signal != 0) throw Interrupted{signal};
}
