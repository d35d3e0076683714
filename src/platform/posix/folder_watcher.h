// Tells which files go away from a few folders: the removal notices of the
// POSIX backends (hidraw nodes in /dev, virtual-device sockets in their
// folder) come from here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varlo {

class FolderWatcher {
public:
  using NameFilter = std::function<bool(const std::string& fileName)>;
  using RemovalHandler = std::function<void(const std::string& path)>;

  // Only files whose names pass `filter` are reported.
  explicit FolderWatcher(NameFilter filter);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Adds a folder; one that does not exist yet is watched once it appears,
  // and one that is deleted and made again is watched again.
  void Want(const std::string& dir);

  // Called on the watcher's thread with the full path of every removed file.
  void SetHandler(RemovalHandler handler);

private:
  void AddMissingLocked();
  // The names under `dir` that pass the filter, as the folder holds them now.
  std::set<std::string> ListLocked(const std::string& dir) const;
  // After the kernel dropped events: every known file no longer there.
  void RescanLocked(std::vector<std::string>& removed);
  void Run();

  NameFilter m_filter;
  int m_inotifyFd = -1;
  int m_stopFd = -1;
  std::mutex m_mutex;
  RemovalHandler m_handler;
  std::set<std::string> m_wanted;
  std::map<int, std::string> m_watches;  // watch descriptor -> folder
  // The files each watched folder holds, so that removals lost to a queue
  // overflow can still be told.
  std::map<std::string, std::set<std::string>> m_known;
  std::thread m_thread;
};

}  // namespace varlo
