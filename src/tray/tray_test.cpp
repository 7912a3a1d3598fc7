// Static checks of the generated host tray payload: PowerShell and Windows Forms do not run here,
// so the script is checked for its encoding, its texts, its menu and its queue answers, and the
// icons are decoded.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "hostconsent/queue.h"
#include "product/product.h"

namespace {

namespace fs = std::filesystem;
namespace hostconsent = qel::hostconsent;

std::string readAll(const fs::path& p) {
  auto text = qel::ReadFileLimited(p, 1 << 22);
  return text ? *text : std::string();
}

const std::string& script() {
  static const std::string s = readAll(fs::path(QEL_TRAY_PAYLOAD) / "agent-tray.ps1");
  return s;
}

std::string hexOf(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string hexRef(std::string_view text) {
  return "(Get-Utf8FromHex '" + hexOf(text) + "')";
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(TrayPayload, TextFilesAreAsciiWithCrLf) {
  for (const char* name : {"agent-tray.ps1", "start-agent.vbs"}) {
    std::string s = readAll(fs::path(QEL_TRAY_PAYLOAD) / name);
    ASSERT_FALSE(s.empty()) << name;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      ASSERT_LT(c, 0x80) << name << " byte " << i;
      if (c == '\n') {
        ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << name << " bare LF at " << i;
      }
      if (c == '\r') {
        ASSERT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << name << " bare CR";
      }
    }
    EXPECT_TRUE(s.ends_with("\r\n")) << name;
  }
}

// Every Russian text of the tray, exactly; the script must hold these and no other hex texts.
TEST(TrayPayload, HexTextsDecodeToTheRussianTexts) {
  const std::set<std::string> want = {
      "отказано в доступе",
      "Да",
      "Нет",
      "Обновление",
      "Имеется обновление для QEL.GATEWAY",
      "Необходимы права администратора.",
      "Обновлений нет",
      "Установка",
      "Компоненты для Screen (H.264)",
      "Сейчас: кодер найден, H.264 доступен.",
      "Сейчас: кодер не зарегистрирован (JPEG).",
      "Сейчас: статус кодера неизвестен. Проверьте компоненты ниже.",
      "H.264-кодер Windows (CMSH264EncoderMFT) нужен для видеокодека Screen. Если его нет, "
      "соединение работает по JPEG.",
      "Windows 10/11 N или Server: Media Feature Pack / компоненты мультимедиа.",
      "или Server Manager: роль Media Foundation. Затем перезагрузка.",
      "Далее можно открыть компоненты Windows или справку Microsoft.",
      "Компоненты Windows",
      "Справка Microsoft",
      "Закрыть",
      "Разрешить подключение?",
      "Подключение к удалённому компьютеру",
      "Режим: ",
      "Комментарий при отказе",
      "Откройте окно QEL и нажмите Да",
      "удалённый пользователь",
      "К Вам сейчас подключен: ",
      "Закрыть соединение",
      "Проверить обновление",
      "Инструкция: компоненты H.264",
  };
  std::set<std::string> got;
  const std::string& s = script();
  const std::string mark = "Get-Utf8FromHex '";
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
    size_t b = at + mark.size(), e = s.find('\'', b);
    ASSERT_NE(e, std::string::npos);
    std::string hex = s.substr(b, e - b);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    got.insert(unhex(hex));
  }
  EXPECT_EQ(got, want);
}

// The text of a function of the script, from its "function" line to the closing brace.
std::string functionBody(const std::string& name) {
  const std::string& s = script();
  size_t at = s.find("function " + name + " ");
  if (at == std::string::npos) at = s.find("function " + name + "(");
  if (at == std::string::npos) return "";
  size_t end = s.find("\r\n}\r\n", at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at + 3);
}

std::string lit(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Every text the tray shows or compares, in the form the script must hold it: a PowerShell
// literal for the ASCII texts, the hex form for the Russian ones, and the joined form where a
// text of several lines is one string. "where" names the function that holds it (empty: the
// script's top level or any place).
TEST(TrayPayload, EveryTrayTextIsExactlyAsWritten) {
  struct Case {
    std::string form;
    std::string where;
  };
  const std::string h264 = "Show-H264ComponentsHelp";
  const std::string queue = "Process-QELUiQueue";
  const std::string consent = "Show-SupportConsentForm";
  const std::string incoming = "Refresh-IncomingMenu";
  const std::string update = "Refresh-UpdateStatus";
  const Case cases[] = {
      // Menu.
      {"Add-MenuItem 'Status: starting...'", ""},
      {"'Status: ' + $status + $script:UpdateSuffix", "Set-TrayStatus"},
      {"Add-MenuItem ('Org: ' + $OrgName)", ""},
      {"Add-MenuItem 'Agent: checking...'", ""},
      {"'Agent: ' + (Get-AgentVersionLabel)", "Update-VersionMenu"},
      {"$TrayVersion = '2026.10.14-q8'", ""},
      {"Add-MenuItem 'Update: ok'", ""},
      {"Add-MenuItem 'Open update log'", ""},
      {"Add-MenuItem " + hexRef("Проверить обновление"), ""},
      {"Add-MenuItem 'Open QEL Gateway'", ""},
      {"Add-MenuItem " + hexRef("Инструкция: компоненты H.264"), ""},
      {"Add-MenuItem 'Start agent'", ""},
      {"Add-MenuItem 'Stop agent'", ""},
      {"Add-MenuItem 'Exit tray'", ""},
      // Tooltip and statuses.
      {"'QEL Agent - connecting...'", ""},
      {"'QEL Agent - ' + $OrgName + ' - connecting...'", ""},
      {"'QEL Agent - ' + $OrgName + ' - ' + $word + $script:UpdateSuffix", "Set-TrayStatus"},
      {"'QEL Agent - ' + $word + $script:UpdateSuffix", "Set-TrayStatus"},
      {"if ($tip.Length -gt 63) { $tip = $tip.Substring(0, 63) }", "Set-TrayStatus"},
      {"Set-TrayStatus 'connected' 'connected' $true", "Show-State"},
      {"Set-TrayStatus 'stopped' 'stopped' $false", "Show-State"},
      {"Set-TrayStatus 'reconnecting...' 'reconnecting...' $true", "Show-State"},
      {"Set-TrayStatus 'error' 'error' $false", "Show-State"},
      // Version label and codec line.
      {lit("timeout"), "Get-AgentVersionLabel"},
      {lit(" (legacy)"), "Get-AgentVersionLabel"},
      {lit("unknown"), "Get-AgentVersionLabel"},
      {lit("Screen: H.264"), "Get-ScreenCodecLabel"},
      {lit("Screen: JPEG"), "Get-ScreenCodecLabel"},
      {lit("Screen: H.264 ready"), "Get-ScreenCodecLabel"},
      {lit("Screen: JPEG (no encoder)"), "Get-ScreenCodecLabel"},
      {lit("Screen: --"), "Get-ScreenCodecLabel"},
      // Update status.
      {lit(" | update ready"), update},
      {lit(" | updating"), update},
      {lit(" | update error"), update},
      {lit(" | update check failed"), update},
      {lit("Update: install ready (admin)"), update},
      {"$m.Substring(0, 117) + '...'", update},
      {"$detail = 'Update: ' + $m", update},
      {"$detail = 'Update: ' + $state", update},
      {"$message.StartsWith('Close QEL Gateway')", update},
      {lit("close qel gateway"), "Test-UpdateNeedsElevation"},
      {"@('access is denied', 'access denied', " + hexRef("отказано в доступе") +
           ", 'retry update', 'administrator')",
       "Test-UpdateNeedsElevation"},
      // Update prompt.
      {"New-HeaderForm 'QEL Gateway' " + hexRef("Обновление"), "Show-UpdateInstallPrompt"},
      {hexRef("Имеется обновление для QEL.GATEWAY"), "Show-UpdateInstallPrompt"},
      {hexRef("Необходимы права администратора."), "Show-UpdateInstallPrompt"},
      {"$yes.Text = " + hexRef("Да"), "Add-YesNo"},
      {"$no.Text = " + hexRef("Нет"), "Add-YesNo"},
      {"$l1.Text = 'QEL'", "New-HeaderForm"},
      // Balloons.
      {"Show-Balloon 'QEL Agent' 'Agent started. PC is available for remote access.' 2500 'Info'",
       ""},
      {"Show-Balloon 'QEL Agent' 'Agent started.' 2000 'Info'", ""},
      {"Show-Balloon 'QEL Agent' 'The agent service is still running.' 2500 'Info'", ""},
      {"Show-Balloon 'QEL Agent' 'Agent stopped. Use Start agent here, or Start menu > QEL "
       "Agent.' 2500 'Info'",
       ""},
      {"Show-Balloon 'QEL Agent' 'Cannot stay connected. Check server URL / allow_insecure in "
       "agent.json.' 4000 'Warning'",
       "Invoke-MainTick"},
      {"Show-Balloon 'QEL Gateway' 'Close the Gateway window to finish updating.' 4000 'Info'",
       update},
      {"Show-Balloon 'QEL Gateway' 'Agent and Gateway updated successfully.' 3000 'Info'", update},
      {"Show-Balloon 'QEL Gateway' $message 5000 'Warning'", update},
      {"Show-Balloon 'QEL Gateway' 'Update started with administrator rights. Tray will restart "
       "after update.' 4000 'Info'",
       "Invoke-UpdaterApply"},
      {"Show-Balloon 'QEL Gateway' 'Checking for updates...' 2500 'Info'",
       "Request-TrayUpdateCheck"},
      {"Show-Balloon 'QEL Gateway' " + hexRef("Обновлений нет") + " 3000 'Info'",
       "Request-TrayUpdateCheck"},
      {"Show-Balloon 'QEL Gateway' $msg 4000 'Warning'", "Request-TrayUpdateCheck"},
      {"Show-Balloon 'QEL Gateway' 'Checking for updates...' 3000 'Info'",
       "Request-TrayUpdateCheck"},
      // Message boxes: title "QEL Agent", OK, the icon of the table.
      {"[string]$title = 'QEL Agent'", "Show-Box"},
      {"Show-Box (\"Agent config not found.`r`nContact your IT administrator.\") 'Error'", ""},
      {"Show-Box ($AgentExe + \" not found in:`r`n\" + $ScriptDir) 'Error'", ""},
      {"Show-Box (\"qel-updater.exe not found.`r`n\" + $updater) 'Warning'", "Invoke-UpdaterApply"},
      {"Show-Box (\"Could not start updater:`r`n\" + $_.Exception.Message) 'Error'",
       "Invoke-UpdaterApply"},
      {"Show-Box (\"Update log not found:`r`n\" + $UpdaterLog) 'Information'", ""},
      {"Show-Box ('Failed to start ' + $AgentExe + \":`r`n\" + $_.Exception.Message) 'Error'",
       "Start-Agent"},
      {"Show-Box (\"QEL-Gateway.exe not found on this PC.`r`nOpened server page in the "
       "browser.`r`nDownload Gateway from the admin portal.\") 'Information'",
       "Open-Gateway"},
      {"Show-Box (\"QEL-Gateway.exe not found.`r`nReinstall the agent from QEL Gateway or "
       "download Gateway from admin.\") 'Warning'",
       "Open-Gateway"},
      // Transfer shortcut.
      {"\"@echo off`r`nmkdir `\"%TEMP%\\QEL-Transfer`\" 2>nul`r`nexplorer "
       "`\"%TEMP%\\QEL-Transfer`\"`r`n\"",
       "Ensure-TransferShortcut"},
      {lit("QEL Transfer.lnk"), "Ensure-TransferShortcut"},
      {"$s.WindowStyle = 7", "Ensure-TransferShortcut"},
      {lit("QEL file transfer folder"), "Ensure-TransferShortcut"},
      {"'shell32.dll') + ',4'", "Ensure-TransferShortcut"},
      // H.264 help: header, status lines, the body line by line, the three buttons.
      {"New-HeaderForm 'QEL Gateway' " + hexRef("Установка"), h264},
      {hexRef("Компоненты для Screen (H.264)") + " 60 $true", h264},
      {"'ok' { $t = " + hexRef("Сейчас: кодер найден, H.264 доступен.") +
           "; $c = [System.Drawing.Color]::Green }",
       h264},
      {"'bad' { $t = " + hexRef("Сейчас: кодер не зарегистрирован (JPEG).") +
           "; $c = [System.Drawing.Color]::Firebrick }",
       h264},
      {"default { $t = " + hexRef("Сейчас: статус кодера неизвестен. Проверьте компоненты ниже.") +
           "; $c = [System.Drawing.Color]::DarkOrange }",
       h264},
      {"$body = @(\r\n      " +
           hexRef("H.264-кодер Windows (CMSH264EncoderMFT) нужен для видеокодека Screen. Если его "
                  "нет, соединение работает по JPEG.") +
           ",\r\n      '',\r\n      " +
           hexRef("Windows 10/11 N или Server: Media Feature Pack / компоненты мультимедиа.") +
           ",\r\n      'DISM /Online /Add-Capability "
           "/CapabilityName:Media.MediaFeaturePack~~~~0.0.1.0',\r\n      " +
           hexRef("или Server Manager: роль Media Foundation. Затем перезагрузка.") +
           ",\r\n      '',\r\n      " +
           hexRef("Далее можно открыть компоненты Windows или справку Microsoft.") +
           ") -join \"`r`n\"",
       h264},
      {"$open.Text = " + hexRef("Компоненты Windows"), h264},
      {"Start-Process 'optionalfeatures.exe'", h264},
      {"$web.Text = " + hexRef("Справка Microsoft"), h264},
      {"Start-Process "
       "'https://support.microsoft.com/topic/"
       "media-feature-pack-list-for-windows-n-editions-c1c6fffa-d052-8338-7a79-a4bb980a700a'",
       h264},
      {"$close.Text = " + hexRef("Закрыть"), h264},
      {"$f.AcceptButton = $close; $f.CancelButton = $close", h264},
      {"$f.Add_Shown({ $close.Focus() })", h264},
      // The queue.
      {"if (-not $title) { $title = 'QEL Gateway' }", queue},
      {"Show-Balloon 'QEL' " + hexRef("Откройте окно QEL и нажмите Да") + " 8000 'Info'", queue},
      {"Show-Balloon 'QEL Screen' 'Opening remote screen...' 2500 'Info'", queue},
      {"throw 'empty screen url'", queue},
      {"throw 'QEL-Gateway.exe not found'", queue},
      {"$err = 'failed to open screen'", queue},
      {"Show-Box (\"Failed to open screen:`r`n\" + $err) 'Error' 'QEL Support'", queue},
      {"MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Information", queue},
      {"MessageBoxButtons]::YesNo, [System.Windows.Forms.MessageBoxIcon]::Question", queue},
      // The support consent form.
      {"if (-not $title) { $title = 'QEL Support' }", consent},
      {"if (-not $headline) { $headline = " + hexRef("Разрешить подключение?") + " }", consent},
      {"New-HeaderForm $title " + hexRef("Подключение к удалённому компьютеру"), consent},
      {"(" + hexRef("Режим: ") + " + $modeLabel)", consent},
      {"Add-Label $f " + hexRef("Комментарий при отказе"), consent},
      {"$box.MaxLength = 200", consent},
      {"Add-Label $f " + hexRef("Разрешить подключение?") + " $y $true", consent},
      // Incoming sessions.
      {"$text = " + hexRef("К Вам сейчас подключен: ") + " + $who", incoming},
      {"if ($e.Mode) { $text += ' (' + $e.Mode + ')' }", incoming},
      {"ToolStripMenuItem(" + hexRef("Закрыть соединение") + ")", incoming},
      {"$end.Tag = 'end:' + $e.Id", incoming},
      {"Show-Balloon 'QEL Agent' (" + hexRef("К Вам сейчас подключен: ") + " + $who) 5000 'Info'",
       incoming},
      {"'^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$') { "
       "return " +
           hexRef("удалённый пользователь"),
       "Get-IncomingWho"},
  };
  for (const Case& c : cases) {
    std::string in = c.where.empty() ? script() : functionBody(c.where);
    ASSERT_FALSE(in.empty()) << "no function " << c.where;
    EXPECT_NE(in.find(c.form), std::string::npos)
        << (c.where.empty() ? "script" : c.where) << " lacks: " << c.form;
  }
  // The old English buttons of the H.264 help are gone.
  std::string help = functionBody(h264);
  for (const char* old : {"'optionalfeatures'", "'Media Feature Pack'", "'OK'"}) {
    EXPECT_EQ(help.find(old), std::string::npos) << old;
  }
}

// The menu's items in their order, as the script adds them.
TEST(TrayPayload, MenuItemsInOrder) {
  const std::vector<std::string> want = {"'Status: starting...'",
                                         "('Org: ' + $OrgName)",
                                         "'Agent: checking...'",
                                         "('Tray: ' + $TrayVersion)",
                                         "'Update: ok'",
                                         "'Open update log'",
                                         hexRef("Проверить обновление"),
                                         "'Open QEL Gateway'",
                                         "'Screen: --'",
                                         hexRef("Инструкция: компоненты H.264"),
                                         "'Start agent'",
                                         "'Stop agent'",
                                         "'Exit tray'"};
  const std::string& s = script();
  std::vector<std::string> got;
  const std::string mark = "Add-MenuItem ";
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
    size_t b = at + mark.size();
    if (s.compare(b, 7, "[string") == 0 || s[b] == '{') continue;  // the function itself
    size_t e = s[b] == '(' ? s.find(") $", b) + 1 : s.find(" $", b);
    got.push_back(s.substr(b, e - b));
  }
  EXPECT_EQ(got, want);
  EXPECT_NE(s.find("$TrayVersion = '2026.10.14-q8'"), std::string::npos);
  // The incoming sessions go just before "Start agent"; the two line-2 items only on line 2.
  EXPECT_NE(s.find("IndexOf($script:StartItem)"), std::string::npos);
  size_t line2 = s.find("if ($Line2) {\r\n  $script:CodecItem");
  ASSERT_NE(line2, std::string::npos);
  EXPECT_LT(line2, s.find(hexRef("Инструкция: компоненты H.264")));
}

TEST(TrayPayload, NamesParametersAndFiles) {
  const std::string& s = script();
  for (const char* want : {"param([string]$ConfigPath = '')",
                           "'QELGateway2'",
                           "'qel-agent2.exe'",
                           "'QELGateway2Agent'",
                           "'QEL.GATEWAY 2.0.exe', 'qel-gateway2.exe'",
                           "'QELGateway'",
                           "'qel-agent.exe'",
                           "'QELGatewayAgent'",
                           "'QEL-Gateway.exe', 'qel-gateway.exe'",
                           "'agent.json'",
                           "'status.json'",
                           "'declined-build.txt'",
                           "'check-now'",
                           "'pending\\agent-update.zip'",
                           "'manual-installing'",
                           "'updater.log'",
                           "'screen-codec.txt'",
                           "'h264-status.txt'",
                           "'Open-QEL-Transfer.cmd'",
                           "'device-settings.json'",
                           "'client.path'",
                           "'qel_ui.exe'",
                           "'tray-running.ico'",
                           "'tray-stopped.ico'",
                           "'icon.ico'",
                           "'qel-updater.exe'",
                           "'--apply' -Verb runas",
                           "'/api/agent/invite-response'",
                           "'X-Agent-Token'",
                           "'\"--screen-viewer=' + $url + '\"'",
                           "'AGENT_TOKEN'",
                           "QEL_ALLOW_INSECURE",
                           "' -allow-insecure'",
                           "'-server \"'",
                           "'-version'",
                           "{6CA50366-BDFA-4C62-B78F-85A47FF45EE8}",
                           "'quiet_mode'",
                           "'QuietMode'",
                           "'requester_email'",
                           "'end:'"}) {
    std::string w = want;
    if (w == "'AGENT_TOKEN'") w = "$env:AGENT_TOKEN";
    EXPECT_NE(s.find(w), std::string::npos) << want;
  }
  // The queue folders are the agent's own names, under the session's folder.
  for (std::string_view f :
       {hostconsent::kRequestsFolder, hostconsent::kBusyFolder, hostconsent::kResponsesFolder}) {
    EXPECT_NE(s.find("Join-Path $QueueDir '" + std::string(f) + "'"), std::string::npos) << f;
  }
  EXPECT_NE(s.find("Join-Path $QueueDir 'incoming'"), std::string::npos);
  EXPECT_NE(s.find("Join-Path $QueueDir 'end-session'"), std::string::npos);
}

// The tray takes exactly the mutexes the agent looks for and the test tray takes, per line; and
// its version label reads the key the agent's -version record names the agent's version by.
TEST(TrayPayload, MutexesAndVersionKeyAreTheAgentsOwn) {
  const std::string& s = script();
  for (bool v2 : {false, true}) {
    if (v2) {
      qel::product::UseV2();
    } else {
      qel::product::UseClassic();
    }
    std::string list;
    for (const auto& name : qel::product::TrayMutexNames()) {
      list += (list.empty() ? "'" : ", '") + name + "'";
    }
    EXPECT_NE(s.find("  $MutexNames = @(" + list + ")\r\n"), std::string::npos) << list;
  }
  qel::product::UseClassic();
  EXPECT_EQ(s.find("Global\\"), std::string::npos) << "a machine-wide tray serves one session";
  EXPECT_NE(s.find("$ver = [string](Get-ConfigValue $v 'agent')"), std::string::npos);
  EXPECT_EQ(s.find("Get-ConfigValue $v 'version'"), std::string::npos);
}

// The text of the branch of Process-QELUiQueue's switch for a kind ("default" for the rest).
std::string queueBranch(const std::string& label) {
  const std::string& s = script();
  size_t fn = s.find("function Process-QELUiQueue");
  size_t sw = s.find("switch ($kind) {", fn);
  if (fn == std::string::npos || sw == std::string::npos) return "";
  std::string head = (label == "default" ? "default" : "'" + label + "'") + " {";
  size_t at = s.find("      " + head, sw);
  if (at == std::string::npos) return "";
  size_t b = s.find('{', at), depth = 0;
  for (size_t i = b; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return s.substr(b, i - b + 1);
  }
  return "";
}

// The answers of the queue contract that the agent and the test tray share.
TEST(TrayPayload, QueueAnswersFollowTheContract) {
  int kinds = 0;
  for (const hostconsent::KindContract& c : hostconsent::QueueContract()) {
    ++kinds;
    std::string kind(c.kind);
    bool yesNoKind = kind.empty() || kind == "host_invite";
    std::string body = queueBranch(yesNoKind ? "default" : kind);
    ASSERT_FALSE(body.empty()) << "no branch for kind '" << kind << "'";
    std::string_view how = c.answer;
    SCOPED_TRACE("kind '" + kind + "' answer " + std::string(how));
    if (how == "yes_no") {
      EXPECT_NE(body.find("MessageBoxButtons]::YesNo"), std::string::npos);
      EXPECT_NE(body.find("MessageBoxDefaultButton]::Button2"), std::string::npos);  // "No"
      EXPECT_NE(body.find("Write-UiJsonResponse $respPath @{ accepted = $accepted }"),
                std::string::npos);
    } else if (how == "yes_no_comment") {
      EXPECT_NE(body.find("Show-SupportConsentForm"), std::string::npos);
      EXPECT_NE(body.find("@{ accepted = $accepted; comment = $comment }"), std::string::npos);
    } else if (how == "open_screen") {
      EXPECT_NE(body.find("@{ ok = $ok; accepted = $ok; error = $err }"), std::string::npos);
      EXPECT_NE(body.find("'empty screen url'"), std::string::npos);
      EXPECT_NE(body.find("'QEL-Gateway.exe not found'"), std::string::npos);
      EXPECT_NE(body.find("'failed to open screen'"), std::string::npos);
      // The URL is checked before the runner replaces the program.
      EXPECT_LT(body.find("'empty screen url'"), body.find("Get-UiClient"));
    } else if (how == "immediate") {
      // Answered at once, before anything is shown, and never with a dialog.
      size_t answer = body.find("Write-UiJsonResponse $respPath @{ accepted = $true }");
      ASSERT_NE(answer, std::string::npos);
      EXPECT_LT(answer, body.find("Show-Balloon"));
      for (const char* dialog : {"MessageBox", "ShowDialog", "Show-SupportConsentForm"}) {
        EXPECT_EQ(body.find(dialog), std::string::npos) << dialog;
      }
    } else if (how == "on_dismiss") {
      size_t box = body.find("MessageBox]::Show(");
      ASSERT_NE(box, std::string::npos);
      EXPECT_LT(box, body.find("Write-UiJsonResponse $respPath @{ accepted = $true }"));
    } else {
      ADD_FAILURE() << "answer the tray does not know";
    }
  }
  EXPECT_GT(kinds, 0);
  // A declined invitation is also told to the server.
  EXPECT_NE(queueBranch("default").find("Send-AgentInviteResponse $inviteId $false"),
            std::string::npos);
}

TEST(TrayPayload, QueueClaimsBeforeAnyDialogAndCleansUp) {
  const std::string& s = script();
  size_t fn = s.find("function Process-QELUiQueue");
  size_t end = s.find("\r\nfunction ", fn + 1);
  std::string body = s.substr(fn, end - fn);
  size_t claim = body.find("Move-Item -LiteralPath $file.FullName -Destination $claimed");
  ASSERT_NE(claim, std::string::npos);
  EXPECT_LT(body.find("Sort-Object LastWriteTimeUtc | Select-Object -First 1"), claim);
  EXPECT_LT(body.find("if (Test-Path -LiteralPath $respPath)"), claim);
  EXPECT_LT(body.find("$script:ShownInvites.ContainsKey($inviteId)"), claim);
  EXPECT_LT(claim, body.find("switch ($kind)"));
  size_t fin = body.find("} finally {");
  ASSERT_NE(fin, std::string::npos);
  EXPECT_NE(body.find("Remove-Item -LiteralPath $claimed", fin), std::string::npos);
  EXPECT_NE(body.find("$script:QueueBusy = $false", fin), std::string::npos);
  // Responses are written straight, in UTF-8 without a byte-order mark.
  EXPECT_NE(s.find("ConvertTo-Json -Compress -Depth 4\r\n  [System.IO.File]::WriteAllText($path, "
                   "$json, (New-Object System.Text.UTF8Encoding($false)))"),
            std::string::npos);
}

TEST(TrayPayload, SafeDefaults) {
  const std::string& s = script();
  // The support consent form defaults to "No".
  EXPECT_NE(s.find("$f.AcceptButton = $b[1]\r\n  $f.Add_Shown({ $b[1].Focus() })"),
            std::string::npos);
  // No mutex open to everyone.
  for (const char* w : {"MutexAccessRule", "S-1-1-0", "WorldSid", "Everyone"}) {
    EXPECT_EQ(s.find(w), std::string::npos) << w;
  }
  // Certificates are only left unchecked in insecure mode, and https never turns it on by itself.
  const std::string off = "ServerCertificateValidationCallback = { $true }";
  size_t cb = s.find(off);
  ASSERT_NE(cb, std::string::npos);
  EXPECT_EQ(s.find(off, cb + 1), std::string::npos);
  EXPECT_NE(s.find("if (Test-InsecureMode) { [System.Net.ServicePointManager]::" + off + " }"),
            std::string::npos);
  size_t fn = s.find("function Test-InsecureMode");
  std::string ins = s.substr(fn, s.find("\r\n}\r\n", fn) - fn);
  EXPECT_EQ(ins.find("https"), std::string::npos);
  EXPECT_NE(ins.find("StartsWith('http://')"), std::string::npos);
}

TEST(TrayPayload, LauncherStartsTheScriptHidden) {
  std::string v = readAll(fs::path(QEL_TRAY_PAYLOAD) / "start-agent.vbs");
  EXPECT_NE(v.find("GetParentFolderName(WScript.ScriptFullName)"), std::string::npos);
  EXPECT_NE(v.find("\"agent-tray.ps1\""), std::string::npos);
  EXPECT_NE(v.find("shell.Run \"powershell.exe -NoProfile -STA -WindowStyle Hidden "
                   "-ExecutionPolicy Bypass -File \"\"\" & script & \"\"\"\", 0, False"),
            std::string::npos);
}

// Decodes a PNG and returns its width, height and colour type, or -1s.
std::tuple<int, int, int> decodePNG(const std::string& data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return {-1, -1, -1};
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  bool ok = png_image_finish_read(&img, nullptr, px.data(), 0, nullptr);
  if (!ok) return {-1, -1, -1};
  // Some pixels are see-through (the corners) and some are opaque (the badge).
  bool clear = false, opaque = false;
  for (size_t i = 3; i < px.size(); i += 4) {
    clear |= px[i] == 0;
    opaque |= px[i] == 255;
  }
  return {static_cast<int>(img.width), static_cast<int>(img.height), clear && opaque ? 1 : 0};
}

TEST(TrayPayload, IconsHoldSevenPngSizes) {
  for (const char* name : {"icon.ico", "tray-running.ico", "tray-stopped.ico"}) {
    SCOPED_TRACE(name);
    std::string d = readAll(fs::path(QEL_TRAY_PAYLOAD) / name);
    ASSERT_GE(d.size(), 6u);
    auto u16 = [&](size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(d[i])) |
             static_cast<unsigned>(static_cast<unsigned char>(d[i + 1])) << 8;
    };
    auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u);
    ASSERT_EQ(u16(4), 7u);
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
      size_t e = 6 + 16 * i;
      int w = static_cast<unsigned char>(d[e]) == 0 ? 256 : static_cast<unsigned char>(d[e]);
      EXPECT_EQ(w, sizes[i]);
      EXPECT_EQ(u16(e + 6), 32u);  // bits per pixel
      size_t len = u32(e + 8), off = u32(e + 12);
      ASSERT_LE(off + len, d.size());
      std::string png = d.substr(off, len);
      ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
      EXPECT_EQ(decodePNG(png), std::make_tuple(sizes[i], sizes[i], 1));
    }
  }
  // The states differ at a glance.
  EXPECT_NE(readAll(fs::path(QEL_TRAY_PAYLOAD) / "tray-running.ico"),
            readAll(fs::path(QEL_TRAY_PAYLOAD) / "tray-stopped.ico"));
}

}  // namespace
