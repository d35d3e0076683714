/*
 * Watches a set of folders with inotify on a thread of its own and hands the paths of removed
 * files that pass a filter to a handler. Want records a folder and tries to watch it at once; Run
 * tries the missing ones again on later passes of its loop. Run waits for events or the stop
 * signal, updates the known names under m_mutex, then calls the handler with the mutex released.
 */
#include "platform/posix/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace varlo {

namespace {
// How often a folder that could not be watched yet is tried again.
constexpr int kWatchRetryMs = 500;
}  // namespace

FolderWatcher::FolderWatcher(NameFilter filter) : m_filter(std::move(filter)) {
  m_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, once both descriptors exist; if either failed there is no thread and
  // no removal is ever reported.
  if (m_inotifyFd >= 0 && m_stopFd >= 0) m_thread = std::thread([this] { Run(); });
}

FolderWatcher::~FolderWatcher() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_stopFd, &one, sizeof one);
    // Run must have ended before the descriptors it polls are closed, or their numbers could be
    // reused under it.
    m_thread.join();
  }
  if (m_inotifyFd >= 0) ::close(m_inotifyFd);
  if (m_stopFd >= 0) ::close(m_stopFd);
}

void FolderWatcher::Want(const std::string& dir) {
  std::lock_guard guard(m_mutex);
  m_wanted.insert(dir);
  AddMissingLocked();
}

void FolderWatcher::SetHandler(RemovalHandler handler) {
  std::lock_guard guard(m_mutex);
  m_handler = std::move(handler);
}

void FolderWatcher::AddMissingLocked() {
  if (m_inotifyFd < 0) return;
  for (const auto& dir : m_wanted) {
    const bool watched =
        std::any_of(m_watches.begin(), m_watches.end(), [&](const auto& entry) { return entry.second == dir; });
    if (watched) continue;
    const int wd = ::inotify_add_watch(m_inotifyFd, dir.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
    // A folder that does not exist yet fails here and stays in m_wanted for the next pass.
    if (wd < 0) continue;
    m_watches[wd] = dir;
    m_known[dir] = ListLocked(dir);  // after the watch: nothing made since is missed
  }
}

std::set<std::string> FolderWatcher::ListLocked(const std::string& dir) const {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (m_filter(name)) names.insert(std::move(name));
  }
  return names;
}

void FolderWatcher::RescanLocked(std::vector<std::string>& removed) {
  for (const auto& [wd, dir] : m_watches) {
    std::set<std::string> now = ListLocked(dir);
    // Only names known before and absent now are reported: known {a, b} against now {b, c} gives
    // a, while c is just remembered.
    for (const std::string& name : m_known[dir])
      if (!now.count(name)) removed.push_back((std::filesystem::path(dir) / name).string());
    m_known[dir] = std::move(now);
  }
}

void FolderWatcher::Run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{m_inotifyFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kWatchRetryMs);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    std::vector<std::string> removed;
    RemovalHandler call;
    {
      std::lock_guard guard(m_mutex);
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof buffer);
        bool overflowed = false;
        for (ssize_t off = 0; n > 0 && off < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          // An overflow event carries wd -1, so it must be handled before the lookup in m_watches.
          if (event->mask & IN_Q_OVERFLOW) {
            overflowed = true;  // events were dropped: only the folders themselves can tell
            continue;
          }
          const auto dir = m_watches.find(event->wd);
          if (dir == m_watches.end()) continue;
          // The kernel has already dropped this watch, so only the maps need clearing;
          // AddMissingLocked below can then add the folder anew.
          if (event->mask & IN_IGNORED) {
            m_known.erase(dir->second);
            m_watches.erase(dir);  // the folder went; watch it again when it comes back
            continue;
          }
          const std::string name = event->len ? event->name : "";
          if (name.empty() || !m_filter(name)) continue;
          std::set<std::string>& known = m_known[dir->second];
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
            known.insert(name);
          } else {
            // Erased here so that a rescan in the same pass does not report the name a second
            // time.
            known.erase(name);
            removed.push_back((std::filesystem::path(dir->second) / name).string());
          }
        }
        if (overflowed) RescanLocked(removed);
      }
      AddMissingLocked();
      // Copied so that the handler runs without the mutex and can itself call Want or SetHandler
      // without a deadlock.
      call = m_handler;
    }
    if (call)
      for (const auto& path : removed) call(path);
  }
}

}  // namespace varlo
