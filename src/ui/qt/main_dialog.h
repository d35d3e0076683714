// The main dialog: the controls of template 102 as Qt widgets, the pictures,
// the log view, and the view operations the dialog model drives.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTextCharFormat>

#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dialog_model.h"
#include "app/dialog_view.h"
#include "config/language_texts.h"
#include "link/discovery.h"
#include "ui/qt/dialog_template.h"

class QComboBox;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace varlo::qt {

// An owner-drawn area: its picture at its top-left, at the picture's own
// size, cut at the area's edges, after whatever the normal painting left.
class PictureArea final : public QWidget {
public:
  using Source = std::function<const QImage*()>;
  PictureArea(Source source, QWidget* parent);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  Source m_source;
};

// Where the dialog's files are.
struct DialogFiles {
  QString icon;
  QString logo;
  QString linkOn;
  QString linkOff;
};

// Queues work onto the window's thread. Posts that come after Detach (the
// window is going) are dropped.
class QtUiThread final : public UiThread {
public:
  explicit QtUiThread(QObject* target) : m_target(target) {}
  void Post(std::function<void()> task) override;
  void Detach();

private:
  std::mutex m_mutex;
  QObject* m_target;  // guarded by m_mutex
};

// What the dialog is made from. `backend` and `clock` outlive the dialog and
// every worker (the process keeps them, or options.keepAlive does).
struct DialogSetup {
  HidBackend& backend;
  Clock& clock;
  LanguageTexts texts;
  std::string configProblem;  // why Config.xml gave no block; "" when it did
  DialogModelOptions options;
  DialogFiles files;
};

class MainDialog : public QDialog, public DialogView {
public:
  // The opening sequence: widgets, icon, pictures, fonts, then the model
  // fills the lists and captions, and the link timer starts.
  explicit MainDialog(DialogSetup setup, QWidget* parent = nullptr);
  ~MainDialog() override;

  // DialogView; window thread only.
  void SetWindowTitle(std::u16string_view title) override;
  void SetButtonCaption(LanguageButton button, std::u16string_view caption) override;
  void AddLanguageEntry(std::u16string_view name) override;
  void SelectLanguageEntry(int index) override;
  int SelectedLanguageEntry() const override;
  void AppendLogText(std::string_view text, LogColor color) override;
  void SetLogText(std::string_view text) override;
  void SetProgressRange(std::uint16_t upper) override;
  void SetProgressPosition(std::uint32_t position) override;
  void RepaintWindow(bool linkUp) override;
  void AddTargetEntry(std::string_view name) override;
  void SelectTargetEntry(int index) override;

  // Exit button, Esc, Enter off a button and the close box all come here:
  // the model ends first, so no worker reaches the window afterwards.
  void done(int result) override;

  DialogModel& Model() { return *m_model; }
  // A control of the template by its id; null for an unknown id.
  QWidget* Control(DialogControl control) const;
  const DialogBaseUnits& BaseUnits() const { return m_baseUnits; }
  // The picture the link area shows now.
  const QImage* LinkPicture() const;
  QTimer& LinkTimer() { return m_linkTimer; }

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void BuildControls();
  void ApplyControlFonts();
  void LoadPictures(const DialogFiles& files);
  void ConnectHandlers();
  void OnLoadFirmwareClicked();
  std::optional<std::string> ChooseFirmwareFile();
  void EndModel();

  QtUiThread m_ui{this};
  std::unique_ptr<DialogModel> m_model;
  QTimer m_linkTimer;
  DialogBaseUnits m_baseUnits;
  std::map<DialogControl, QWidget*> m_controls;
  QProgressBar* m_progress = nullptr;
  QTextEdit* m_log = nullptr;
  QComboBox* m_comboLanguage = nullptr;
  QComboBox* m_comboTarget = nullptr;
  QTextCharFormat m_logFormat;
  QImage m_images[3];  // logo, ON, OFF
  bool m_ended = false;
};

}  // namespace varlo::qt
