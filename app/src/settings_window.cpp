#include "settings_window.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "cli_runner.hpp"
#include "default_button.hpp"
#include "device_request.hpp"
#include "focus.hpp"
#include "screen_fit.hpp"
#include "symbols.hpp"
#include "tavernel_core/settings_window_model.hpp"

namespace tavernel {

namespace {

// The tab widget's pages, in the window's order.
int indexOf(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::folders: return 0;
    case SettingsTab::phone: return 1;
    case SettingsTab::general: break;
  }
  return 2;
}

SettingsTab tabAt(int index) {
  return index == 0 ? SettingsTab::folders : index == 1 ? SettingsTab::phone : SettingsTab::general;
}

// A tab's content in a scroll area: on a small screen it scrolls while the save bar stays.
QScrollArea* scrolling(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);  // no Tab stop: Tab to a control scrolls it into view
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  return scroll;
}

}  // namespace

SettingsWindow::SettingsWindow(ServerController& server, TailnetPort& tailnet, SettingsWindowParts parts,
                               QWidget* parent)
    : QDialog(parent),
      server_(server),
      parts_(std::move(parts)),
      saver_(server),
      tabs_(new QTabWidget(this)),
      folders_(new FoldersTab(model_, server.paths().home(), parts_.pick)),
      phone_(new PhoneTab(
          server, tailnet, model_,
          [open = parts_.openWindow] {
            if (open) open(QStringLiteral("setup"));
          },
          parts_.confirmSignOut)),
      general_(new GeneralTab(server, *parts_.loginItem, parts_.program, parts_.open)),
      rule_(horizontalRule(this)),
      bar_(new QWidget(this)),
      barError_(new ErrorLine(QString(), bar_)),
      hint_(textLabel(QString(), TextStyle::secondary, true, bar_)),
      revert_(new QPushButton(QStringLiteral("Revert"), bar_)),
      save_(new FocusRingButton(bar_)) {
  setWindowTitle(QStringLiteral("Tavernel Settings"));
  // Laid out for 640 x 500; on a smaller screen the tabs scroll above the save bar.
  keepOnScreen(*this, QSize(640, 500), QSize(480, 320));
  followFocusIntoView();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  const QColor ink = palette().color(QPalette::WindowText);
  QIcon phoneIcon;
  for (const qreal ratio : {1.0, 2.0}) phoneIcon.addPixmap(symbolPixmap(QStringLiteral("iphone"), 16, ink, ratio));
  tabs_->addTab(scrolling(folders_), symbolIcon(Symbol::folder, ink), QStringLiteral("Folders"));
  // The Phone tab scrolls even at the window's own size: a waiting device, the QR code and the
  // logins need more than its height, and a squeezed QR code can't be read.
  QScrollArea* phoneScroll = scrolling(phone_);
  phoneScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // While the Phone tab shows, its inline device prompt stands in for the "allow" window.
  auto* phonePage = new ShowsDeviceRequests(server_, phoneScroll);
  connect(phonePage, &ShowsDeviceRequests::liveChanged, phone_, [this, phonePage] { phone_->setPromptLive(phonePage->live()); });
  tabs_->addTab(phonePage, phoneIcon, QStringLiteral("Phone"));
  tabs_->addTab(scrolling(general_), symbolIcon(Symbol::gear, ink), QStringLiteral("General"));
  auto* tabsHolder = new QVBoxLayout;
  tabsHolder->setContentsMargins(20, 12, 20, 0);
  tabsHolder->addWidget(tabs_);
  column->addLayout(tabsHolder, 1);
  column->addWidget(rule_);

  auto* bar = new QHBoxLayout(bar_);
  bar->setContentsMargins(20, 12, 20, 12);
  bar->setSpacing(12);
  // The bar grows with its message (the tabs give up the height): every line of it shows.
  bar->addWidget(barError_, 1);
  bar->addWidget(hint_, 1);
  bar->addStretch(0);
  revert_->setAutoDefault(false);
  makeDefaultButton(*save_, *this);
  bar->addWidget(revert_);
  bar->addWidget(save_);
  column->addWidget(bar_);
  folders_->fixTabOrder();

  tabs_->setCurrentIndex(indexOf(server_.settingsTab()));
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    server_.setSettingsTab(tabAt(index));
    refreshBar();
  });
  connect(&server_, &ServerController::settingsTabChanged, this,
          [this](SettingsTab tab) { tabs_->setCurrentIndex(indexOf(tab)); });
  connect(revert_, &QPushButton::clicked, this, [this] {
    if (server_.settings()) model_.draft.load(*server_.settings());
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    if (!model_.draft.saving()) model_.draft.save(saver_);
  });
  connect(&model_, &DraftModel::changed, this, &SettingsWindow::refreshBar);
  connect(&server_, &ServerController::stateChanged, this, &SettingsWindow::refreshBar);
  connect(&server_, &ServerController::settingsChanged, this, &SettingsWindow::settingsChanged);
  refreshBar();
}

SettingsWindow::~SettingsWindow() { *alive_ = false; }

void SettingsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (std::exchange(started_, true)) return;
  // Drawn first with what the controller holds; the window's own `settings get` follows.
  if (server_.settings()) model_.draft.load(*server_.settings());
  MorvelCLI::settings(server_.paths(), this, [self = this, alive = alive_](auto result) {
    if (!*alive) return;
    self->loaded_ = true;
    if (auto* settings = std::get_if<ConfigSettings>(&result)) self->server_.adoptSettings(*settings);
    const SettingsDraft& draft = self->model_.draft;
    const bool untouched = draft.baseline().isEmpty() || !draft.changed();
    if (self->server_.settings() && untouched && !draft.saving()) self->model_.draft.load(*self->server_.settings());
  });
}

void SettingsWindow::settingsChanged() {
  const auto& settings = server_.settings();
  if (!settings || model_.draft.saving()) return;
  if (!started_ || model_.draft.changed()) return;
  model_.draft.load(*settings);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // A settings window, not a question: Escape doesn't throw the draft away.
  if (event->key() == Qt::Key_Escape) return event->ignore();
  QDialog::keyPressEvent(event);
}

void SettingsWindow::refreshBar() {
  const bool shown = tabs_->currentIndex() != indexOf(SettingsTab::general);
  rule_->setVisible(shown);
  bar_->setVisible(shown);
  const SaveBarModel m = saveBarModel(model_.draft, server_.state().kind);
  barError_->setMessage(m.message == SaveBarModel::Message::error ? m.text : QString());
  hint_->setText(m.message == SaveBarModel::Message::error ? QString() : m.text);
  hint_->setVisible(!hint_->text().isEmpty());
  revert_->setEnabled(m.revertEnabled);
  save_->setEnabled(m.saveEnabled);
  save_->setText(m.saveLabel);
  giveRoom(save_);
}

}  // namespace tavernel
