// The library's entry point, which the runner calls once its window exists.
#include "uichannel/entry.h"

#include <QStringList>
#include <QWidget>

#include "app/apps.h"
#include "app/picture.h"
#include "app/viewerhub.h"
#include "app/wiring.h"
#include "uichannel/window_channel.h"

extern "C" int qel_app_start(const qel::uichannel::AppHost* host, int argc,
                             const char* const* argv) {
  if (!host || host->abi != qel::uichannel::kAppAbi || !host->content) return 1;
  QStringList args;
  for (int i = 0; i < argc; i++) args << QString::fromUtf8(argv[i]);
  // The runner tells whether the engine port holds our engine; the main app signs in only then.
  qel::app::EngineNotice engine;
  if (host->channel) {
    host->channel->InvokeMethod("engineStatus", {}, [&](const qel::uichannel::MethodReply& r) {
      if (r.kind != qel::uichannel::MethodReply::Kind::kSuccess) return;
      auto text = [&](const char* key) {
        const qel::uichannel::Value* v = r.result.Find(key);
        const std::string* s = v ? v->Get<std::string>() : nullptr;
        return s ? QString::fromStdString(*s) : QString();
      };
      engine = {text("state"), text("message")};
    });
  }
  qel::app::setWindowChannel(host->channel);
  qel::app::installWorkbenchHooks();
  qel::app::setTextureRegistry(host->textures);
  qel::app::startApp(host->content, args, engine);
  return 0;
}
