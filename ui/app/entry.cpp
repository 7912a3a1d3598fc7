// The library's entry point, which the runner calls once its window exists.
#include "uichannel/entry.h"

#include <QStringList>
#include <QWidget>

#include "app/apps.h"

extern "C" int qel_app_start(const qel::uichannel::AppHost* host, int argc,
                             const char* const* argv) {
  if (!host || host->abi != qel::uichannel::kAppAbi || !host->content) return 1;
  QStringList args;
  for (int i = 0; i < argc; i++) args << QString::fromUtf8(argv[i]);
  qel::app::startApp(host->content, args);
  return 0;
}
