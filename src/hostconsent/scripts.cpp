#include <fmt/format.h>

#include "hostconsent/consent.h"
#include "platform/env.h"
#include "platform/sessions.h"

namespace qel::hostconsent {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string quoted(std::string_view s) {
  return "'" + psEscape(s) + "'";
}

}  // namespace

std::string psEscape(std::string_view s) {
  // The apostrophe and U+2018..U+201B all end a single-quoted PowerShell string.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto q : quotes) {
      if (s.substr(i).starts_with(q)) {
        out.append(q).append(q);
        i += q.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(s[i++]);
  }
  return out;
}

std::string yesNoScript(std::string_view title, std::string_view message) {
  // "Нет" is the default button: a stray Enter never grants access.
  return fmt::format(
      "Add-Type -AssemblyName System.Windows.Forms\r\n"
      "$title = {}\r\n"
      "$message = {}\r\n"
      "$result = [System.Windows.Forms.MessageBox]::Show($message, $title, "
      "[System.Windows.Forms.MessageBoxButtons]::YesNo, "
      "[System.Windows.Forms.MessageBoxIcon]::Question, "
      "[System.Windows.Forms.MessageBoxDefaultButton]::Button2)\r\n"
      "if ($result -eq [System.Windows.Forms.DialogResult]::Yes) {{ exit 0 }}\r\n"
      "exit 1\r\n",
      quoted(title), quoted(message));
}

std::string okScript(std::string_view title, std::string_view message) {
  return fmt::format(
      "Add-Type -AssemblyName System.Windows.Forms\r\n"
      "$title = {}\r\n"
      "$message = {}\r\n"
      "[void][System.Windows.Forms.MessageBox]::Show($message, $title, "
      "[System.Windows.Forms.MessageBoxButtons]::OK, "
      "[System.Windows.Forms.MessageBoxIcon]::Information)\r\n",
      quoted(title), quoted(message));
}

std::string noticeScript(std::string_view who, std::string_view mode) {
  // A borderless tool window at the bottom right of the working area under the pointer, on top,
  // never activated; a click or 6 s closes it.
  std::string script(kBOM);
  script += R"ps(Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type -ReferencedAssemblies System.Windows.Forms, System.Drawing -TypeDefinition @'
using System;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.Windows.Forms;

public class QelCornerNotice : Form {
    private Timer closer;

    public QelCornerNotice(string title, string who, string mode) {
        FormBorderStyle = FormBorderStyle.None;
        ShowInTaskbar = false;
        TopMost = true;
        StartPosition = FormStartPosition.Manual;
        Size = new Size(340, 92);
        BackColor = Color.FromArgb(31, 31, 31);
        Font = new Font("Segoe UI", 9F);
        Rectangle area = Screen.FromPoint(Cursor.Position).WorkingArea;
        Location = new Point(area.Right - Width - 16, area.Bottom - Height - 16);
        using (GraphicsPath path = new GraphicsPath()) {
            int d = 32;
            path.AddArc(0, 0, d, d, 180, 90);
            path.AddArc(Width - d, 0, d, d, 270, 90);
            path.AddArc(Width - d, Height - d, d, d, 0, 90);
            path.AddArc(0, Height - d, d, d, 90, 90);
            path.CloseFigure();
            Region = new Region(path);
        }

        Panel header = new Panel();
        header.BackColor = Color.FromArgb(0, 21, 41);
        header.SetBounds(0, 0, 340, 28);
        Label mark = new Label();
        mark.Text = "QEL";
        mark.ForeColor = Color.FromArgb(22, 119, 255);
        mark.Font = new Font("Segoe UI", 9F, FontStyle.Bold);
        mark.AutoSize = true;
        mark.Location = new Point(12, 6);
        Label caption = new Label();
        caption.Text = title;
        caption.ForeColor = Color.FromArgb(210, 210, 210);
        caption.AutoSize = true;
        caption.Location = new Point(48, 6);
        header.Controls.Add(mark);
        header.Controls.Add(caption);

        Label whoLabel = new Label();
        whoLabel.Text = who;
        whoLabel.ForeColor = Color.White;
        whoLabel.Font = new Font("Segoe UI", 13F, FontStyle.Bold);
        whoLabel.AutoEllipsis = true;
        whoLabel.SetBounds(12, 34, 316, 28);
        Panel dot = new Panel();
        dot.BackColor = Color.FromArgb(82, 196, 26);
        dot.SetBounds(14, 70, 7, 7);
        Label modeLabel = new Label();
        modeLabel.Text = mode;
        modeLabel.ForeColor = Color.FromArgb(160, 160, 160);
        modeLabel.Font = new Font("Segoe UI", 9F);
        modeLabel.AutoEllipsis = true;
        modeLabel.SetBounds(26, 65, 300, 18);

        Controls.Add(header);
        Controls.Add(whoLabel);
        Controls.Add(dot);
        Controls.Add(modeLabel);
        foreach (Control c in new Control[] { this, header, mark, caption, whoLabel, dot, modeLabel }) {
            c.Click += delegate { Close(); };
        }
        closer = new Timer();
        closer.Interval = 6000;
        closer.Tick += delegate { closer.Stop(); Close(); };
        closer.Start();
    }

    protected override bool ShowWithoutActivation { get { return true; } }

    protected override CreateParams CreateParams {
        get {
            CreateParams cp = base.CreateParams;
            cp.ExStyle |= 0x00000080 | 0x08000000 | 0x00000008;
            return cp;
        }
    }
}
'@
)ps";
  script += fmt::format("$notice = New-Object QelCornerNotice({}, {}, {})\r\n",
                        quoted("Подключение"), quoted(who), quoted(mode));
  script += "[System.Windows.Forms.Application]::Run($notice)\r\n";
  return script;
}

std::string powershellExe() {
  auto root = platform::Getenv("SystemRoot");
  if (!root || root->empty()) return "powershell.exe";
  std::string out = *root;
  if (!out.ends_with('\\')) out += '\\';
  return out + "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> scriptArgs(std::string_view window_style, const std::string& path) {
  return {"-NoProfile",       "-STA",   "-WindowStyle", std::string(window_style),
          "-ExecutionPolicy", "Bypass", "-File",        path};
}

}  // namespace qel::hostconsent
