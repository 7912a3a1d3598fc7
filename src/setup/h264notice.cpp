#include <fmt/format.h>

#include "base/fileutil.h"
#include "platform/browser.h"
#include "platform/commands.h"
#include "platform/media/media.h"
#include "platform/msgbox.h"
#include "product/product.h"
#include "screen/h264/probe.h"
#include "setup/setup.h"

namespace qel::setup {

namespace {

constexpr std::string_view kMediaFeaturePackHelp =
    "https://support.microsoft.com/topic/media-feature-pack-list-for-windows-n-editions-"
    "c1c6fffa-d052-8338-7a79-a4bb980a700a";

void openHelpURL(std::string_view url) {
  (void)platform::ShellOpen(url);
}

}  // namespace

std::string h264NoticeText() {
  return "Агент установлен, но H.264-кодер Windows (CMSH264EncoderMFT) не зарегистрирован.\n"
         "\n"
         "Screen будет работать по JPEG (как 1.x), без видеокодека.\n"
         "\n"
         "Что можно сделать:\n"
         "• Windows 10/11 N или Server — Media Feature Pack / компоненты мультимедиа\n"
         "  DISM /Online /Add-Capability /CapabilityName:Media.MediaFeaturePack~~~~0.0.1.0\n"
         "  или Server Manager: роль «Media Foundation». Затем перезагрузка.\n"
         "\n"
         "Да — открыть «Компоненты Windows»\n"
         "Нет — открыть справку Microsoft (Media Feature Pack)\n"
         "Отмена — продолжить с JPEG";
}

void notifyH264IfMissingWith(const H264Probe& probe) {
  if (!product::IsV2()) return;
  auto dir = product::ConfigDir();
  (void)MakeDirs(dir, 0755);
  if (probe.available()) {
    (void)WriteFileAtomic(dir / "h264-status.txt", std::string_view("ok\n"), 0644);
    return;
  }
  // The reason comes from a second probe at this moment.
  Error again = probe.probe();
  std::string reason = again ? again.Message() : "encoder not registered";
  (void)WriteFileAtomic(dir / "h264-status.txt", "unavailable\n" + reason + "\n", 0644);
  int button = platform::ShowMessageBox(product::AppTitle(), h264NoticeText(),
                                        platform::MessageButtons::kYesNoCancel,
                                        platform::MessageIcon::kWarning);
  if (button == platform::kIdYes) {
    // The Windows features dialog, left open on its own.
    (void)platform::RunCommand(Context::Background(),
                               {.program = "optionalfeatures.exe", .hidden = false, .wait = false});
  } else if (button == platform::kIdNo) {
    openHelpURL(kMediaFeaturePackHelp);
  }
}

void NotifyH264IfMissing() {
  auto& mf = platform::SystemMediaFramework();
  notifyH264IfMissingWith({.available = [&mf] { return screen::H264Available(mf); },
                           .probe = [&mf] { return screen::ProbeH264Encoder(mf); }});
}

}  // namespace qel::setup
