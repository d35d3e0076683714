// A window for the dialog model's tests: it keeps what the model showed, and
// a UI thread that is a queue the test runs by hand.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/dialog_view.h"

namespace varlo::test {

struct ShownLine {
  std::string text;
  LogColor color = LogColor::Black;
};

class RecordingView final : public DialogView {
public:
  void SetWindowTitle(std::u16string_view text) override { title = text; }
  void SetButtonCaption(LanguageButton button, std::u16string_view caption) override { captions[button] = caption; }
  void AddLanguageEntry(std::u16string_view name) override { languages.emplace_back(name); }
  void SelectLanguageEntry(int index) override { selectedLanguage = index; }
  int SelectedLanguageEntry() const override { return selectedLanguage; }

  void AppendLogText(std::string_view text, LogColor color) override { log.push_back({std::string(text), color}); }
  void SetLogText(std::string_view text) override {
    log.clear();
    if (!text.empty()) log.push_back({std::string(text), LogColor::Black});
  }
  void SetProgressRange(std::uint16_t upper) override { range = upper; }
  void SetProgressPosition(std::uint32_t value) override { position = value; }
  void RepaintWindow(bool linkUp) override { repaints.push_back(linkUp); }
  void AddTargetEntry(std::string_view name) override { targets.emplace_back(name); }
  void SelectTargetEntry(int index) override { selectedTarget = index; }

  bool HasLine(std::string_view text) const {
    for (const ShownLine& line : log)
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }

  std::u16string title;
  std::map<LanguageButton, std::u16string> captions;
  std::vector<std::u16string> languages;
  int selectedLanguage = -1;
  std::vector<ShownLine> log;
  std::uint32_t range = 100;
  std::uint32_t position = 0;
  std::vector<bool> repaints;  // the link state of every repaint
  std::vector<std::string> targets;
  int selectedTarget = -1;
};

// Tasks wait here until the test runs them on its own thread.
class QueuedUiThread final : public UiThread {
public:
  void Post(std::function<void()> task) override {
    {
      std::lock_guard guard(m_mutex);
      m_tasks.push_back(std::move(task));
      ++m_posted;
    }
    m_changed.notify_all();
  }

  // Runs what is queued now, and what those tasks queue.
  void RunPending() {
    while (auto task = Take(false)) task();
  }

  // Waits for tasks and runs them until `done` holds after one.
  void RunUntil(const std::function<bool()>& done) {
    while (!done()) Take(true)();
  }

  // Waits until at least `count` tasks were ever posted; runs none.
  void WaitForPosted(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_posted >= count; });
  }

  std::size_t Posted() const {
    std::lock_guard guard(m_mutex);
    return m_posted;
  }

private:
  std::function<void()> Take(bool wait) {
    std::unique_lock lock(m_mutex);
    if (wait) m_changed.wait(lock, [&] { return !m_tasks.empty(); });
    if (m_tasks.empty()) return {};
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    return task;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_posted = 0;
};

}  // namespace varlo::test
