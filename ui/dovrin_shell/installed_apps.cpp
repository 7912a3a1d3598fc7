#include "dovrin_shell/installed_apps.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <thread>

#include "app/theme.h"
#include "base/context.h"
#include "platform/codepage.h"
#include "platform/commands.h"

namespace qel::dovrin_shell {

// Both scripts write through this step: UTF-8 without a byte-order mark, straight to the raw
// output stream, so that the console's code page plays no part.
#define QEL_PS_OUTPUT_STEP                                                     \
  "function Out-Utf8([string]$text) {\n"                                       \
  "  $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($text)\n" \
  "  $out = [Console]::OpenStandardOutput()\n"                                 \
  "  $out.Write($bytes, 0, $bytes.Length)\n"                                   \
  "  $out.Flush()\n"                                                           \
  "}\n"

const QString kStartMenuScript = QStringLiteral(
    "$ErrorActionPreference = 'SilentlyContinue'\n" QEL_PS_OUTPUT_STEP
    "$roots = @()\n"
    "foreach ($f in @('CommonPrograms', 'Programs')) {\n"
    "  $p = [Environment]::GetFolderPath($f)\n"
    "  if ($p -and (Test-Path -LiteralPath $p)) { $roots += $p }\n"
    "}\n"
    "$skip = @('unins000.exe', 'uninstall.exe', 'explorer.exe', 'cmd.exe', 'powershell.exe',\n"
    "  'pwsh.exe', 'rundll32.exe', 'dllhost.exe', 'wscript.exe', 'cscript.exe',\n"
    "  'dovrin-engine.exe', 'dovrin_shell.exe')\n"
    "$seen = @{}\n"
    "$items = New-Object System.Collections.ArrayList\n"
    "$wsh = New-Object -ComObject WScript.Shell\n"
    "foreach ($root in $roots) {\n"
    "  foreach ($lnk in Get-ChildItem -LiteralPath $root -Filter *.lnk -Recurse -File "
    "-ErrorAction SilentlyContinue) {\n"
    "    try {\n"
    "      $target = $wsh.CreateShortcut($lnk.FullName).TargetPath\n"
    "      if (-not $target -or -not $target.ToLower().EndsWith('.exe')) { continue }\n"
    "      $exe = [IO.Path]::GetFileName($target).ToLower()\n"
    "      if ($skip -contains $exe -or $seen.ContainsKey($exe)) { continue }\n"
    "      $seen[$exe] = $true\n"
    "      [void]$items.Add([pscustomobject]@{ name = $lnk.BaseName; exe = $exe })\n"
    "    } catch { }\n"
    "  }\n"
    "}\n"
    "if ($items.Count -eq 0) { Out-Utf8 '[]' } else { Out-Utf8 ($items | ConvertTo-Json "
    "-Compress) }\n");

const QString kPickScript = QStringLiteral(
    QEL_PS_OUTPUT_STEP
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$dlg = New-Object System.Windows.Forms.OpenFileDialog\n"
    "$dlg.Filter = 'Applications (*.exe)|*.exe'\n"
    "$dlg.Title = 'Выберите приложение'\n"
    "$dlg.CheckFileExists = $true\n"
    "if ($dlg.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { Out-Utf8 $dlg.FileName "
    "}\n");

#undef QEL_PS_OUTPUT_STEP

namespace {

QString utf16Le(const QByteArray& b) {
  QString out;
  out.reserve(b.size() / 2);
  for (qsizetype i = 0; i + 1 < b.size(); i += 2) {
    out.append(QChar(char16_t(std::uint8_t(b[i]) | (std::uint8_t(b[i + 1]) << 8))));
  }
  return out;
}

bool looksLikeUtf16Le(const QByteArray& b) {
  if (b.size() < 4 || b.size() % 2 != 0) return false;
  qsizetype zeros = 0;
  for (qsizetype i = 1; i < b.size(); i += 2) zeros += b[i] == 0 ? 1 : 0;
  return 4 * zeros > b.size();  // twice the zeros > half the count
}

QString codePage(unsigned cp, const QByteArray& b) {
  auto text = platform::CodePageToUTF8(cp, std::string_view(b.constData(), b.size()));
  return text ? QString::fromStdString(*text) : QString();
}

QString decodeLegacy(const QByteArray& b) {
  int cp866 = 0, cp1251 = 0;
  for (char c : b) {
    auto u = std::uint8_t(c);
    if ((u >= 0x80 && u <= 0xAF) || (u >= 0xE0 && u <= 0xF1)) cp866++;
    if (u >= 0xC0) cp1251++;
  }
  if (cp866 >= cp1251) return codePage(866, b);
  // Windows-1251 leaves 0x98 undefined; it stands for U+0098 here.
  QString out;
  qsizetype from = 0;
  for (qsizetype i = 0; i <= b.size(); i++) {
    if (i < b.size() && std::uint8_t(b[i]) != 0x98) continue;
    out.append(codePage(1251, b.mid(from, i - from)));
    if (i < b.size()) out.append(QChar(char16_t(0x98)));
    from = i + 1;
  }
  return out;
}

template <class T>
Outcome<T> failure(QString text, bool raised) {
  Outcome<T> o;
  o.error = std::move(text);
  o.failed = true;
  o.raised = raised;
  return o;
}

QString timeoutText(std::chrono::milliseconds timeout) {
  return QString("Время ожидания ответа истекло (%1 с).")
      .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace

QString decodeProcessOutput(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  if (bytes.startsWith("\xFF\xFE")) return utf16Le(bytes.mid(2));
  QByteArray b = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
  if (looksLikeUtf16Le(b)) return utf16Le(b);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(b);
  if (!utf8.hasError()) return text;
  return decodeLegacy(b);
}

QString encodePowerShell(const QString& script) {
  QByteArray le;
  le.reserve(script.size() * 2);
  for (QChar c : script) {
    le.append(char(c.unicode() & 0xFF));
    le.append(char(c.unicode() >> 8));
  }
  return QString::fromLatin1(le.toBase64());
}

QStringList powerShellArgs(const QString& script, bool sta) {
  return {"-NoProfile",      sta ? "-STA" : "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-EncodedCommand", encodePowerShell(script)};
}

void runScript(QObject* context, const QString& script, const QString& fallback,
               std::chrono::milliseconds timeout, bool sta, ScriptDone done) {
  platform::Command cmd;
  cmd.program = "powershell.exe";
  for (const QString& a : powerShellArgs(script, sta)) cmd.args.push_back(a.toStdString());
  QPointer<QObject> guard(context);
  const bool guarded = context != nullptr;
  // A thread of its own: the pick waits on the user for minutes, and neither the shared pool
  // nor the program's exit should wait with it.
  std::thread([=, done = std::move(done)]() mutable {
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    platform::CommandResult r = platform::RunCommand(ctx, cmd);
    const bool timed_out = r.exit_code == -1 && ctx.Done();
    cancel();
    Outcome<QString> o;
    if (timed_out) {
      o = failure<QString>(timeoutText(timeout), false);
    } else if (r.exit_code == -1) {
      o = failure<QString>(QString::fromStdString(r.err ? r.err.Message() : "powershell.exe"),
                           false);
    } else if (r.exit_code != 0) {
      QString err = decodeProcessOutput(QByteArray::fromStdString(r.stderr_text)).trimmed();
      o = failure<QString>(err.isEmpty() ? fallback : err, true);
    } else {
      o.value = decodeProcessOutput(QByteArray::fromStdString(r.stdout_text)).trimmed();
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard, guarded, o = std::move(o), done = std::move(done)] {
          if (guarded && !guard) return;
          done(o);
        },
        Qt::QueuedConnection);
  }).detach();
}

Outcome<QList<InstalledApp>> parseInstalledApps(const QString& output) {
  Outcome<QList<InstalledApp>> o;
  if (output.isEmpty() || output == "null") return o;
  // Qt reads only arrays and objects at the top; a bare value is read as one element.
  QJsonParseError e;
  QJsonDocument doc = QJsonDocument::fromJson(("[" + output + "]").toUtf8(), &e);
  if (e.error != QJsonParseError::NoError) {
    return failure<QList<InstalledApp>>(
        QString("FormatException: %1 (позиция %2)").arg(e.errorString()).arg(e.offset - 1), false);
  }
  QJsonValue top = doc.array().size() == 1 ? doc.array().at(0) : QJsonValue(doc.array());
  QJsonArray list = top.isArray() ? top.toArray() : QJsonArray{top};
  for (const QJsonValue& v : list) {
    if (!v.isObject()) continue;
    auto text = [&](const char* key) {
      QJsonValue x = v.toObject().value(key);
      if (x.isString()) return x.toString();
      if (x.isUndefined() || x.isNull()) return QString();
      QByteArray enc = QJsonDocument(QJsonArray{x}).toJson(QJsonDocument::Compact);
      return QString::fromUtf8(enc.mid(1, enc.size() - 2));
    };
    InstalledApp app{text("name").trimmed(), text("exe").trimmed().toLower()};
    if (!app.name.isEmpty() && !app.exe.isEmpty()) o.value.append(app);
  }
  std::stable_sort(o.value.begin(), o.value.end(), [](const auto& a, const auto& b) {
    return QString::compare(a.name.toLower(), b.name.toLower(), Qt::CaseSensitive) < 0;
  });
  return o;
}

std::optional<QString> pickedExe(const QString& output) {
  if (output.isEmpty()) return std::nullopt;
  qsizetype cut = std::max(output.lastIndexOf('\\'), output.lastIndexOf('/'));
  QString name = output.mid(cut + 1).toLower();
  if (!name.endsWith(".exe")) return std::nullopt;
  return name;
}

void loadInstalledApps(QObject* context,
                       std::function<void(const Outcome<QList<InstalledApp>>&)> done,
                       std::chrono::milliseconds timeout) {
  runScript(context, kStartMenuScript, kScanFailed, timeout, false,
            [done = std::move(done)](const Outcome<QString>& out) {
              if (out.failed) return done(failure<QList<InstalledApp>>(out.error, out.raised));
              done(parseInstalledApps(out.value));
            });
}

void pickExeFile(QObject* context, std::function<void(const Outcome<std::optional<QString>>&)> done,
                 std::chrono::milliseconds timeout) {
  runScript(context, kPickScript, kPickFailed, timeout, true,
            [done = std::move(done)](const Outcome<QString>& out) {
              if (out.failed) return done(failure<std::optional<QString>>(out.error, out.raised));
              Outcome<std::optional<QString>> o;
              o.value = pickedExe(out.value);
              done(o);
            });
}

QList<InstalledApp> filterApps(const QList<InstalledApp>& apps, const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return apps;
  QList<InstalledApp> out;
  for (const InstalledApp& a : apps) {
    if (a.name.toLower().contains(q) || a.exe.contains(q)) out.append(a);
  }
  return out;
}

// ---- Dialog ----------------------------------------------------------------------------------

namespace {

// A magnifier drawn in the field's text colour.
QIcon searchIcon(const QColor& color) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3.2, Qt::SolidLine, Qt::RoundCap));
  p.drawEllipse(QRectF(5, 5, 16, 16));
  p.drawLine(QPointF(19, 19), QPointF(27, 27));
  return QIcon(pm);
}

}  // namespace

AppPickerDialog::AppPickerDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("AppPickerDialog");
  setWindowTitle("Выберите приложение");
  setModal(true);
  auto* col = new QVBoxLayout(this);

  auto* content = new QWidget(this);
  content->setFixedSize(440, 420);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  search_ = new QLineEdit(content);
  search_->setObjectName("search");
  search_->setPlaceholderText("Название или имя exe");
  search_->addAction(searchIcon(palette().color(QPalette::PlaceholderText)),
                     QLineEdit::LeadingPosition);
  search_->setClearButtonEnabled(true);
  inner->addWidget(search_);
  auto* note = new QLabel("В прокси попадёт процесс выбранного приложения.", content);
  note->setObjectName("note");
  note->setWordWrap(true);
  inner->addWidget(note);

  body_ = new QStackedWidget(content);
  body_->setObjectName("body");
  auto* progress = new QProgressBar(body_);
  progress->setObjectName("progress");
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  auto* progress_page = new QWidget(body_);
  auto* pl = new QVBoxLayout(progress_page);
  pl->addStretch();
  pl->addWidget(progress);
  pl->addStretch();
  body_->addWidget(progress_page);

  error_label_ = new QLabel(body_);
  error_label_->setObjectName("error");
  error_label_->setProperty("role", "error");
  error_label_->setWordWrap(true);
  error_label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  body_->addWidget(error_label_);

  empty_label_ = new QLabel("В меню Пуск ничего не найдено. Укажите exe вручную.", body_);
  empty_label_->setObjectName("empty");
  empty_label_->setWordWrap(true);
  empty_label_->setAlignment(Qt::AlignCenter);
  body_->addWidget(empty_label_);

  list_ = new QListWidget(body_);
  list_->setObjectName("apps");
  list_->setStyleSheet("QListWidget::item { border-bottom: 1px solid palette(mid); }");
  body_->addWidget(list_);
  inner->addWidget(body_, 1);
  col->addWidget(content);

  auto* actions = new QHBoxLayout();
  actions->addStretch();
  auto* pick = new QPushButton("Указать exe…", this);
  pick->setObjectName("browse");
  pick->setProperty("role", "text");
  pick->setAutoDefault(false);
  auto* cancel = new QPushButton("Отмена", this);
  cancel->setObjectName("cancel");
  cancel->setProperty("role", "text");
  cancel->setAutoDefault(false);
  actions->addWidget(pick);
  actions->addWidget(cancel);
  col->addLayout(actions);

  connect(search_, &QLineEdit::textChanged, this, [this] { refill(); });
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole).toString()); });
  connect(pick, &QPushButton::clicked, this, [this] { browse(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  app::applyTheme(this);
  search_->setFocus();
  refill();
  load();
}

std::optional<QString> AppPickerDialog::pick(QWidget* parent) {
  AppPickerDialog d(parent);
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return d.chosen();
}

QList<InstalledApp> AppPickerDialog::shown() const {
  return filterApps(apps_, search_->text());
}

void AppPickerDialog::load() {
  loadInstalledApps(this, [this](const Outcome<QList<InstalledApp>>& o) {
    if (o.failed) {
      error_ = o.text();
    } else {
      apps_ = o.value;
    }
    loading_ = false;
    refill();
  });
}

void AppPickerDialog::browse() {
  pickExeFile(this, [this](const Outcome<std::optional<QString>>& o) {
    if (o.failed) {
      error_ = o.text();
      refill();
    } else if (o.value) {
      choose(*o.value);
    }
  });
}

void AppPickerDialog::choose(const QString& exe) {
  if (chosen_) return;
  chosen_ = exe;
  emit picked(exe);
  accept();
}

void AppPickerDialog::refill() {
  if (loading_) {
    body_->setCurrentIndex(0);
    return;
  }
  if (!error_.isEmpty() && apps_.isEmpty()) {
    error_label_->setText(error_);
    body_->setCurrentWidget(error_label_);
    return;
  }
  const QList<InstalledApp> apps = shown();
  if (apps.isEmpty()) {
    body_->setCurrentWidget(empty_label_);
    return;
  }
  list_->clear();
  for (const InstalledApp& a : apps) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, a.exe);
    item->setData(Qt::AccessibleTextRole, a.name);
    auto* row = new QWidget();
    auto* rl = new QVBoxLayout(row);
    rl->setContentsMargins(8, 6, 8, 6);
    rl->setSpacing(1);
    auto* name = new QLabel(a.name, row);
    name->setObjectName("name");
    auto* exe = new QLabel(a.exe, row);
    exe->setObjectName("exe");
    exe->setStyleSheet(
        QString("color: %1; font-size: 11px;").arg(app::themeColors().on_surface_variant.name()));
    rl->addWidget(name);
    rl->addWidget(exe);
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
  }
  body_->setCurrentWidget(list_);
}

}  // namespace qel::dovrin_shell
