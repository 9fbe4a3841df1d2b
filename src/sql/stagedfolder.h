// A folder that appears whole or not at all.
#ifndef CHAINJOIN_STAGEDFOLDER_H_
#define CHAINJOIN_STAGEDFOLDER_H_

#include <filesystem>

// A folder written under a hidden name beside its final place and moved
// there in one step when complete. Until then the final place stays as it
// was; a folder never completed is removed with the object. Interrupts
// (Ctrl-C, SIGTERM, SIGHUP) are held back while it exists, for the writer
// to notice through CheckInterrupts; only a kill that cannot be caught can
// leave the hidden folder behind.
class StagedFolder {
 public:
  // Creates the hidden folder for `final`, with `final`'s missing parents.
  // Throws RunError: exit code 1 when `final` is empty, or exists and is
  // not an empty folder, exit code 4 when the folder cannot be made.
  explicit StagedFolder(std::filesystem::path final);
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder();

  // Where the folder's contents are written meanwhile.
  const std::filesystem::path& path() const { return staged_; }

  // Moves the folder to its final place. Throws RunError: exit code 1 when
  // the final place has been taken meanwhile, exit code 4 when the move
  // fails; Interrupted when an interrupt came first.
  void complete();

 private:
  std::filesystem::path final_;
  std::filesystem::path staged_;
  bool completed_ = false;
};

// Throws Interrupted when an interrupt arrived since interrupts were held
// back.
void CheckInterrupts();

#endif  // CHAINJOIN_STAGEDFOLDER_H_
