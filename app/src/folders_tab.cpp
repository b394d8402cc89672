/*
 * Shows the folders of a settings draft as editable rows and sends each edit back to that draft.
 * The widgets hold no settings of their own: a row's control or a chosen path changes the draft by
 * folder id, the model's changed signal runs refresh, and refresh brings the rows, the keep-to
 * picker and the error lines in step with the draft. Rows are updated in place while the ids and
 * their order stay the same, and built anew otherwise. Folder choosers may answer late, so their
 * answers carry an id or a role, not a row.
 */
#include "folders_tab.hpp"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QToolButton>

#include "tavernel_core/home_path.hpp"
#include "tavernel_core/settings_window_model.hpp"

namespace tavernel {

namespace {

const QColor k_red(0xd7, 0x26, 0x1e);

// QFileInfo doesn't resolve a home shorthand itself, so the path is expanded first. A missing path
// and a path to a file both answer false.
bool isDirectory(const QString& path, const QString& home) {
  return QFileInfo(homePath::expand(path, home)).isDir();
}

}  // namespace

FolderRow::FolderRow(DraftModel& model, const EditableFolder& folder, QString home,
                     std::function<void(const QUuid&)> choose, QWidget* parent)
    : QWidget(parent),
      model_(model),
      id_(folder.id),
      home_(std::move(home)),
      role_(new QComboBox(this)),
      name_(new QLineEdit(this)),
      path_(new ElidedLabel(this, ElidedLabel::Shorten::path)),
      notFound_(textLabel(tavernel::notFound, TextStyle::caption, false, this)) {
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  row->setSpacing(10);

  role_->addItem(QStringLiteral("Inbox"), QStringLiteral("inbox"));
  role_->addItem(QStringLiteral("Library"), QStringLiteral("library"));
  role_->setFixedWidth(90);
  role_->setAccessibleName(QStringLiteral("Role"));
  name_->setPlaceholderText(QStringLiteral("Name"));
  // 120 wide where the row has room; narrower in a narrow window, so that the row's buttons stay.
  name_->setMaximumWidth(120);
  name_->setMinimumWidth(64);
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  name_->setAccessibleName(QStringLiteral("Name"));

  setTextColor(notFound_, k_red);
  auto* pathColumn = new QVBoxLayout;
  pathColumn->setSpacing(2);
  pathColumn->addWidget(path_);
  pathColumn->addWidget(notFound_);

  auto* chooseButton = new QPushButton(QStringLiteral("Choose\u2026"), this);
  chooseButton->setAutoDefault(false);
  auto* remove = new QToolButton(this);
  remove->setAutoRaise(true);
  remove->setIcon(symbolIcon(Symbol::minusCircle, palette().color(QPalette::WindowText)));
  remove->setToolTip(QStringLiteral("Stop watching this folder (its files aren't touched)"));
  remove->setAccessibleName(remove->toolTip());

  row->addWidget(role_);
  row->addWidget(name_);
  row->addLayout(pathColumn, 1);
  row->addWidget(chooseButton);
  row->addWidget(remove);

  // The handlers name the folder by id, not by its place in the list, which shifts when another
  // folder is removed.
  const QUuid id = id_;
  // The activated signal here and textEdited below come only from the user, so the values that
  // sync sets don't travel back into the draft.
  connect(role_, &QComboBox::activated, this, [this, id] { model_.draft.setRole(id, role_->currentData().toString()); });
  connect(name_, &QLineEdit::textEdited, this, [this, id](const QString& text) { model_.draft.setName(id, text); });
  connect(chooseButton, &QPushButton::clicked, this, [id, choose] { choose(id); });
  // Removing deletes this row: leave the click's handling first.
  connect(remove, &QToolButton::clicked, this, [this, id] {
    // Queued on the model with copies of what it needs, so the call still works when this row is
    // gone by then.
    QMetaObject::invokeMethod(&model_, [model = &model_, id] { model->draft.remove(id); }, Qt::QueuedConnection);
  });
  sync(folder);
}

void FolderRow::sync(const EditableFolder& folder) {
  {
    const QSignalBlocker block(role_);
    // A role that the box doesn't list gives -1, which leaves the box blank.
    role_->setCurrentIndex(role_->findData(folder.role));
  }
  // Typing a name changes the draft, which leads back here. Setting the text again would throw the
  // cursor to the end in the middle of the user's typing, so equal text is left alone.
  if (name_->text() != folder.name) name_->setText(folder.name);
  // The disk is asked only when the path changes, not at each key typed in a name. The second test
  // serves a new row without a path: its empty path equals the initial checkedPath_, yet the label
  // still needs its text.
  if (folder.path != checkedPath_ || path_->fullText().isEmpty()) {
    checkedPath_ = folder.path;
    if (folder.path.isEmpty()) {
      path_->setFullText(noFolderChosen, QString());
    } else {
      path_->setFullText(homePath::abbreviate(folder.path, home_), folder.path);
    }
    // An empty path already reads as no folder chosen, so it isn't also marked as not found.
    notFound_->setVisible(!folder.path.isEmpty() && !isDirectory(folder.path, home_));
  }
}

// The empty list's text starts without a parent because the area that holds it is made further
// down. The call to refresh comes last: it uses the list's content, its layout, the buttons and
// the picker.
FoldersTab::FoldersTab(DraftModel& model, QString home, FolderPicker pick, QWidget* parent)
    : QWidget(parent),
      model_(model),
      home_(std::move(home)),
      pick_(std::move(pick)),
      list_(new QScrollArea(this)),
      rowsLayout_(nullptr),
      empty_(textLabel(noFoldersYet, TextStyle::secondary, true, nullptr)),
      listError_(new ErrorLine(QString(), this)),
      pickError_(new ErrorLine(QString(), this)),
      keepTo_(new QComboBox(this)),
      keepToError_(new ErrorLine(QString(), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(12);

  // The intro is the one piece of rich text: fixed words, two of them bold.
  auto* intro = new QLabel(foldersIntro, this);
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  applyStyle(intro, TextStyle::secondary);
  column->addWidget(intro);

  auto* content = new QWidget;
  content->setBackgroundRole(QPalette::Base);
  content->setAutoFillBackground(true);
  rowsLayout_ = new QVBoxLayout(content);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  // Below the rows: the empty list's text, centred in what is left.
  auto* emptyArea = new QWidget(content);
  auto* emptyRow = new QHBoxLayout(emptyArea);
  empty_->setParent(emptyArea);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setFixedWidth(340);  // wrapped at this width, not at the narrow width Qt would pick
  emptyRow->addStretch(1);
  emptyRow->addWidget(empty_);
  emptyRow->addStretch(1);
  // This area stays the layout's last item, also when there are rows: its stretch takes the spare
  // height and keeps the rows at the top, and refresh inserts rows just before it.
  rowsLayout_->addWidget(emptyArea, 1);
  list_->setWidget(content);
  // The content follows the width of the view, so rows shrink with the window; with the horizontal
  // bar off, there would be no way to scroll sideways.
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::StyledPanel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setMinimumHeight(150);
  list_->setFocusPolicy(Qt::NoFocus);
  column->addWidget(list_, 1);
  column->addWidget(listError_);

  auto* addRow = new QHBoxLayout;
  auto* addInbox = new QPushButton(QStringLiteral("Add Inbox Folder\u2026"), this);
  auto* addLibrary = new QPushButton(QStringLiteral("Add Library Folder\u2026"), this);
  addInbox->setAutoDefault(false);
  addLibrary->setAutoDefault(false);
  addInbox_ = addInbox;
  addLibrary_ = addLibrary;
  addRow->addWidget(addInbox);
  addRow->addWidget(addLibrary);
  addRow->addStretch(1);
  column->addLayout(addRow);
  column->addWidget(pickError_);
  connect(addInbox, &QPushButton::clicked, this, [this] { addFolder(QStringLiteral("inbox")); });
  connect(addLibrary, &QPushButton::clicked, this, [this] { addFolder(QStringLiteral("library")); });

  auto* keepRow = new QHBoxLayout;
  auto* keepLabel = new QLabel(QStringLiteral("Kept tracks go to"), this);
  keepLabel->setBuddy(keepTo_);
  // Label and picker share 360: a label that asks for 110 leaves the picker at most 250.
  keepTo_->setMaximumWidth(360 - keepLabel->sizeHint().width());
  keepTo_->setMinimumWidth(160);
  keepRow->addWidget(keepLabel);
  keepRow->addWidget(keepTo_);
  keepRow->addStretch(1);
  column->addLayout(keepRow);
  column->addWidget(keepToError_);
  connect(keepTo_, &QComboBox::activated, this,
          [this] { model_.draft.setKeepTo(keepTo_->currentData().value<QUuid>()); });

  connect(&model_, &DraftModel::changed, this, &FoldersTab::refresh);
  refresh();
}

// A good path also clears the error that an earlier choice left.
bool FoldersTab::acceptable(const QString& chosen) {
  const bool ok = homePath::isValidText(chosen);
  pickError_->setMessage(ok ? QString() : badPathText);
  return ok;
}

void FoldersTab::addFolder(const QString& role) {
  // The chooser may outlive this tab; the guarded pointer is null then and the answer is dropped.
  pick_(this, QString(), [self = QPointer<FoldersTab>(this), role](const QString& chosen) {
    if (self && self->acceptable(chosen)) self->model_.draft.add(role, chosen);
  });
}

void FoldersTab::choosePath(const QUuid& id) {
  const QList<EditableFolder>& folders = model_.draft.folders();
  const auto it = std::find_if(folders.cbegin(), folders.cend(), [&](const EditableFolder& f) { return f.id == id; });
  // The folder may have left the draft already; then no chooser opens.
  if (it == folders.cend()) return;
  // The rows may be rebuilt while the chooser shows: the answer goes to the draft by id.
  pick_(this, it->path, [self = QPointer<FoldersTab>(this), id](const QString& chosen) {
    if (self && self->acceptable(chosen)) self->model_.draft.setPath(id, chosen);
  });
}

// Rows built later would otherwise come after the buttons in the Tab order. Within a row the order
// is that of creation, which matches left to right: role, name, choose, remove. A tab that isn't
// inside its window yet finds no tab bar, and the chain starts at the first row; calling this
// again once it is there adds the bar.
void FoldersTab::fixTabOrder() {
  std::vector<QWidget*> order;
  if (auto* bar = window()->findChild<QTabBar*>()) order.push_back(bar);
  for (FolderRow* row : rows_)
    for (QWidget* w : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w->focusPolicy() != Qt::NoFocus) order.push_back(w);
  order.insert(order.end(), {addInbox_, addLibrary_, keepTo_});
  // Each call puts one widget right after the one before it, so the pairs must run from front to
  // back.
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void FoldersTab::refresh() {
  const SettingsDraft& draft = model_.draft;
  const QList<EditableFolder>& folders = draft.folders();
  // The rows match only with equal ids in equal order: A, B against A, B, C fails on the count, A,
  // B against B, A on the first id. Matching rows are kept, and with them the focus and the cursor
  // of the field being typed in.
  bool same = static_cast<qsizetype>(rows_.size()) == folders.size();
  for (size_t i = 0; same && i < rows_.size(); ++i) same = rows_[i]->id() == folders[static_cast<qsizetype>(i)].id;
  if (same) {
    for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->sync(folders[static_cast<qsizetype>(i)]);
  } else {
    for (FolderRow* row : rows_) {
      // The row whose button brought this change may still be handling its click: deleted later.
      row->hide();
      // Taken out of the layout now, not at the later deletion, so that the old rows don't count
      // when the new ones are placed.
      rowsLayout_->removeWidget(row);
      row->deleteLater();
    }
    rows_.clear();
    QWidget* content = list_->widget();
    const auto choose = [this](const QUuid& id) { choosePath(id); };
    for (const EditableFolder& f : folders) {
      auto* row = new FolderRow(model_, f, home_, choose, content);
      // The size is read before the row is added: the first row sees 0 and gets the base colour,
      // the second sees 1 and gets the alternate one.
      row->setBackgroundRole(rows_.size() % 2 == 0 ? QPalette::Base : QPalette::AlternateBase);
      // The last place belongs to the empty text's area: with one row in, the count is 2 and the
      // next row goes in at 1.
      rowsLayout_->insertWidget(rowsLayout_->count() - 1, row);
      rows_.push_back(row);
    }
    fixTabOrder();
  }
  empty_->setVisible(folders.isEmpty());
  listError_->setMessage(draft.errorFor({QStringLiteral("folder")}).value_or(QString()));

  const QSignalBlocker block(keepTo_);
  keepTo_->clear();
  const QList<EditableFolder> libraries = draft.libraries();
  for (const EditableFolder& f : libraries) keepTo_->addItem(f.name, QVariant::fromValue(f.id));
  // Adding to an empty box selects its first item by itself. Setting -1 undoes that, so the picker
  // stays blank when the draft names no folder or one that isn't among the libraries.
  keepTo_->setCurrentIndex(draft.keepTo() ? keepTo_->findData(QVariant::fromValue(*draft.keepTo())) : -1);
  keepTo_->setEnabled(!libraries.isEmpty());
  keepToError_->setMessage(draft.errorFor({QStringLiteral("inbox")}).value_or(QString()));
}

}  // namespace tavernel
