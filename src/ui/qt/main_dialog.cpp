#include "ui/qt/main_dialog.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>

#include "ui/qt/dialog_fonts.h"
#include "ui/qt/picture.h"

namespace varlo::qt {

namespace {

QString FromUtf16(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a screen reader says for a caption: its mnemonic marks are not text.
QString SpokenCaption(const QString& caption) {
  QString spoken;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == u'&' && i + 1 < caption.size()) ++i;
    spoken += caption[i];
  }
  return spoken;
}

// Names for the controls that have no caption of their own.
QString RoleName(DialogControl control) {
  switch (control) {
    case DialogControl::Progress: return QStringLiteral("Upgrade progress");
    case DialogControl::Log: return QStringLiteral("Log");
    case DialogControl::Logo: return QStringLiteral("Logo");
    case DialogControl::Language: return QStringLiteral("Language");
    case DialogControl::LinkPicture: return QStringLiteral("Link state");
    case DialogControl::Target: return QStringLiteral("Target unit");
    default: return {};
  }
}

}  // namespace

PictureArea::PictureArea(Source source, QWidget* parent) : QWidget(parent), m_source(std::move(source)) {}

void PictureArea::paintEvent(QPaintEvent*) {
  const QImage* picture = m_source ? m_source() : nullptr;
  if (picture == nullptr || picture->isNull()) return;
  QPainter painter(this);  // clipped to the area
  painter.drawImage(QPoint(0, 0), *picture);
}

void QtUiThread::Post(std::function<void()> task) {
  std::lock_guard guard(m_mutex);
  if (m_target != nullptr) QMetaObject::invokeMethod(m_target, std::move(task), Qt::QueuedConnection);
}

void QtUiThread::Detach() {
  std::lock_guard guard(m_mutex);
  m_target = nullptr;
}

MainDialog::MainDialog(DialogSetup setup, QWidget* parent) : QDialog(parent) {
  // A popup with caption, system menu and minimise box; not resizable, no
  // maximise box. Without a parent it has its own taskbar button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(TemplateFont());
  m_baseUnits = BaseUnitsOf(font());
  const PixelRect client = DialogClientRect(m_baseUnits);
  setFixedSize(client.width, client.height);
  setWindowTitle(QStringLiteral("Varlo_IAP"));

  BuildControls();
  if (!setup.files.icon.isEmpty()) setWindowIcon(QIcon(setup.files.icon));
  LoadPictures(setup.files);
  ApplyControlFonts();

  m_model = std::make_unique<DialogModel>(*this, m_ui, setup.backend, setup.clock, std::move(setup.texts),
                                          std::move(setup.configProblem), setup.options);
  ConnectHandlers();
  m_model->Open();
  m_linkTimer.setInterval(kLinkTimerPeriod);
  m_linkTimer.start();
  // A dialog opens with the focus on its first tab stop.
  m_controls[DialogControl::LoadFirmware]->setFocus();
}

MainDialog::~MainDialog() {
  EndModel();
  m_ui.Detach();
  m_model.reset();
}

void MainDialog::ConnectHandlers() {
  auto button = [this](DialogControl control) { return qobject_cast<QPushButton*>(m_controls[control]); };
  connect(button(DialogControl::LoadFirmware), &QPushButton::clicked, this, &MainDialog::OnLoadFirmwareClicked);
  connect(button(DialogControl::Upgrade), &QPushButton::clicked, this, [this] { m_model->OnUpgrade(); });
  connect(button(DialogControl::StatusRestart), &QPushButton::clicked, this, [this] { m_model->OnStatusRestart(); });
  connect(button(DialogControl::ReplyProbe), &QPushButton::clicked, this, [this] { m_model->OnReplyProbe(); });
  connect(button(DialogControl::CommandMode), &QPushButton::clicked, this, [this] { m_model->OnCommandMode(); });
  connect(button(DialogControl::Exit), &QPushButton::clicked, this, [this] { done(0); });
  // Only a choice of the user's counts: the model's own selections do not
  // come back as changes.
  connect(m_comboLanguage, &QComboBox::activated, this, [this](int) { m_model->OnLanguageSelChange(); });
  connect(m_comboTarget, &QComboBox::activated, this, [this](int index) { m_model->OnTargetSelChange(index); });
  connect(&m_linkTimer, &QTimer::timeout, this, [this] { m_model->OnLinkTimerTick(); });
}

void MainDialog::OnLoadFirmwareClicked() {
  m_model->OnLoadFirmware([this] { return ChooseFirmwareFile(); });
}

std::optional<std::string> MainDialog::ChooseFirmwareFile() {
  // No caption: the chooser keeps the system's own title.
  const QString chosen =
      QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("Firmware Files (*.bin)"));
  if (chosen.isEmpty()) return std::nullopt;
  return QFile::encodeName(chosen).toStdString();
}

void MainDialog::EndModel() {
  if (m_ended) return;
  m_ended = true;
  m_linkTimer.stop();
  if (m_model) m_model->End();
}

void MainDialog::done(int result) {
  EndModel();
  QDialog::done(result);
}

void MainDialog::BuildControls() {
  // Created in template order, which makes it the focus chain; controls that
  // are no tab stop take no focus.
  for (const TemplateControl& entry : kTemplate102) {
    QWidget* widget = nullptr;
    switch (entry.kind) {
      case ControlKind::PushButton: {
        auto* button = new QPushButton(this);
        // No default button: Enter on a focused button presses it, anywhere
        // else it ends the dialog (keyPressEvent).
        button->setAutoDefault(false);
        button->setDefault(false);
        widget = button;
        break;
      }
      case ControlKind::ProgressBar:
        m_progress = new QProgressBar(this);
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
        m_progress->setTextVisible(false);
        widget = m_progress;
        break;
      case ControlKind::LogView:
        m_log = new QTextEdit(this);
        m_log->setReadOnly(true);
        m_log->setAcceptRichText(false);
        m_log->setUndoRedoEnabled(false);
        m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        widget = m_log;
        break;
      case ControlKind::PictureArea:
        if (entry.id == DialogControl::Logo)
          widget = new PictureArea([this] { return &m_images[0]; }, this);
        else
          widget = new PictureArea([this] { return LinkPicture(); }, this);
        break;
      case ControlKind::DropDownList: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        combo->setInsertPolicy(QComboBox::NoInsert);
        (entry.id == DialogControl::Language ? m_comboLanguage : m_comboTarget) = combo;
        widget = combo;
        break;
      }
    }
    widget->setObjectName(QStringLiteral("control%1").arg(ControlId(entry.id)));
    widget->setFocusPolicy(entry.tabStop ? Qt::StrongFocus : Qt::NoFocus);
    widget->setAccessibleName(RoleName(entry.id));
    m_controls[entry.id] = widget;
  }

  QWidget* previous = nullptr;
  for (const TemplateControl& entry : kTemplate102) {
    if (!entry.tabStop) continue;
    QWidget* widget = m_controls[entry.id];
    if (previous != nullptr) setTabOrder(previous, widget);
    previous = widget;
  }
}

void MainDialog::ApplyControlFonts() {
  m_logFormat = LogCharFormat();
  const QFont controlFont = ControlFont();
  for (DialogControl control : kControlFontOrder) m_controls[control]->setFont(controlFont);

  // The fonts are final now, so the geometry can be set: every control from
  // the template, except that a drop-down list's closed field is as high as
  // its font needs (the template's height includes the opened list).
  for (const TemplateControl& entry : kTemplate102) {
    const PixelRect rect = MapDialogRect(entry.rect, m_baseUnits);
    QWidget* widget = m_controls[entry.id];
    int height = rect.height;
    if (entry.kind == ControlKind::DropDownList) height = std::min(rect.height, widget->sizeHint().height());
    widget->setGeometry(rect.x, rect.y, rect.width, height);
  }
}

void MainDialog::LoadPictures(const DialogFiles& files) {
  m_images[0] = LoadPicture(files.logo);
  m_images[1] = LoadPicture(files.linkOn);
  m_images[2] = LoadPicture(files.linkOff);
}

QWidget* MainDialog::Control(DialogControl control) const {
  const auto found = m_controls.find(control);
  return found == m_controls.end() ? nullptr : found->second;
}

const QImage* MainDialog::LinkPicture() const {
  // Read at every repaint, so the picture cannot lag behind the link.
  const bool linkUp = m_model && m_model->LinkUp();
  return linkUp ? &m_images[1] : &m_images[2];
}

void MainDialog::SetWindowTitle(std::u16string_view title) { setWindowTitle(FromUtf16(title)); }

void MainDialog::SetButtonCaption(LanguageButton button, std::u16string_view caption) {
  auto* widget = qobject_cast<QPushButton*>(Control(ControlOf(button)));
  if (widget == nullptr) return;
  const QString text = FromUtf16(caption);
  widget->setText(text);
  widget->setAccessibleName(SpokenCaption(text));
}

void MainDialog::AddLanguageEntry(std::u16string_view name) { m_comboLanguage->addItem(FromUtf16(name)); }

void MainDialog::SelectLanguageEntry(int index) { m_comboLanguage->setCurrentIndex(index); }

int MainDialog::SelectedLanguageEntry() const { return m_comboLanguage->currentIndex(); }

void MainDialog::AppendLogText(std::string_view text, LogColor color) {
  m_logFormat.setForeground(color == LogColor::Red ? QColor(0xFF, 0x00, 0x00) : QColor(0x00, 0x00, 0x00));
  QTextCursor cursor(m_log->document());
  cursor.movePosition(QTextCursor::End);
  // Inserted as plain text: whatever the device or a file name holds is
  // shown as it is, never read as markup.
  cursor.insertText(FromUtf8(text), m_logFormat);
  // After the view has laid out the new line, like a scroll request posted
  // behind the insertion.
  QMetaObject::invokeMethod(
      m_log, [log = m_log] { log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum()); },
      Qt::QueuedConnection);
}

void MainDialog::SetLogText(std::string_view text) { m_log->setPlainText(FromUtf8(text)); }

void MainDialog::SetProgressRange(std::uint16_t upper) {
  m_progress->setRange(0, upper);
}

void MainDialog::SetProgressPosition(std::uint32_t position) {
  // The toolkit ignores a value outside the range; a progress bar of the
  // dialog's shows it clamped.
  const auto maximum = static_cast<std::uint32_t>(m_progress->maximum());
  m_progress->setValue(static_cast<int>(std::min(position, maximum)));
}

void MainDialog::RepaintWindow(bool /*linkUp: read again when the link area paints*/) {
  update();
  for (QWidget* child : findChildren<QWidget*>()) child->update();
}

void MainDialog::AddTargetEntry(std::string_view name) { m_comboTarget->addItem(FromUtf8(name)); }

void MainDialog::SelectTargetEntry(int index) { m_comboTarget->setCurrentIndex(index); }

void MainDialog::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else {
      accept();
    }
    return;
  }
  QDialog::keyPressEvent(event);  // Esc rejects
}

}  // namespace varlo::qt
