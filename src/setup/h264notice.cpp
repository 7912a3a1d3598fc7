#include <fmt/format.h>

#include "base/fileutil.h"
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
  // The shell's "open" verb on a URL starts the default browser.
  (void)platform::RunCommand(
      Context::Background(),
      {.program = "explorer.exe", .args = {std::string(url)}, .hidden = false});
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

void notifyH264IfMissingWith(const std::function<H264Probe()>& probe) {
  if (!product::IsV2()) return;
  auto dir = product::ConfigDir();
  (void)MakeDirs(dir, 0755);
  H264Probe p = probe();
  if (p.registered || !p.probe) {
    (void)WriteFileAtomic(dir / "h264-status.txt", std::string_view("ok\n"), 0644);
    return;
  }
  // The reason comes from a second probe at this moment.
  H264Probe again = probe();
  std::string reason = again.probe ? again.probe.Message() : "encoder not registered";
  (void)WriteFileAtomic(dir / "h264-status.txt", "unavailable\n" + reason + "\n", 0644);
  int button = platform::ShowMessageBox(product::AppTitle(), h264NoticeText(),
                                        platform::MessageButtons::kYesNoCancel,
                                        platform::MessageIcon::kWarning);
  if (button == platform::kIdYes) {
    (void)platform::RunCommand(Context::Background(),
                               {.program = "optionalfeatures.exe", .hidden = false});
  } else if (button == platform::kIdNo) {
    openHelpURL(kMediaFeaturePackHelp);
  }
}

void NotifyH264IfMissing() {
  notifyH264IfMissingWith([] {
    auto& mf = platform::SystemMediaFramework();
    return H264Probe{.registered = screen::H264EncoderRegistered(),
                     .probe = screen::ProbeH264Encoder(mf)};
  });
}

}  // namespace qel::setup
