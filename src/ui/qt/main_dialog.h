// The main dialog: the controls of template 102 as Qt widgets, the pictures,
// the log view, and the view operations the dialog model drives.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTextCharFormat>

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "config/languages.h"
#include "platform/dialog_port.h"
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

class MainDialog : public QDialog {
public:
  explicit MainDialog(const DialogFiles& files, QWidget* parent = nullptr);
  ~MainDialog() override;

  // What the dialog model asks of the window; window thread only.
  void SetWindowTitle(std::u16string_view title);
  void SetButtonCaption(LanguageButton button, std::u16string_view caption);
  void AddLanguageEntry(std::u16string_view name);
  void SelectLanguageEntry(int index);
  int SelectedLanguageEntry() const;
  void AppendLogText(std::string_view text, LogColor color);
  void SetLogText(std::string_view text);
  void SetProgressRange(std::uint16_t upper);
  void SetProgressPosition(std::uint32_t position);
  void RepaintWindow(bool linkUp);
  void AddTargetEntry(std::string_view name);
  void SelectTargetEntry(int index);

  // A control of the template by its id; null for an unknown id.
  QWidget* Control(int id) const;
  const DialogBaseUnits& BaseUnits() const { return m_baseUnits; }
  // The picture the link area shows now.
  const QImage* LinkPicture() const;

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void BuildControls();
  void ApplyControlFonts();
  void LoadPictures(const DialogFiles& files);

  DialogBaseUnits m_baseUnits;
  std::map<int, QWidget*> m_controls;
  QProgressBar* m_progress = nullptr;
  QTextEdit* m_log = nullptr;
  QComboBox* m_comboLanguage = nullptr;
  QComboBox* m_comboTarget = nullptr;
  QTextCharFormat m_logFormat;
  QImage m_images[3];  // logo, ON, OFF
  bool m_linkUp = false;
};

}  // namespace varlo::qt
