// qel-fake-dovrin: the fake companion engine as a program, for tests of whole processes. It
// writes engine_ipc.json under the folder given with -appdata (default: %APPDATA%), prints its
// address as one JSON line {"url": ...} and runs until its standard input closes, or, with
// -watch PATH (for a start that gives it no standard input, as an elevated start does), until
// PATH no longer exists.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "fakedovrin/fakedovrin.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  qel::fakedovrin::FakeDovrin::Options options;
  std::string app_data = qel::platform::Getenv("APPDATA").value_or("");
  std::string watch;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-appdata") {
      app_data = value;
    } else if (flag == "-token") {
      options.token = value;
    } else if (flag == "-org") {
      options.organization = value;
    } else if (flag == "-watch") {
      watch = value;
    } else if (flag == "-config") {
      options.config_files.emplace_back(value);
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  auto fake = qel::fakedovrin::FakeDovrin::Start(std::move(options));
  if (!fake) {
    std::cerr << fake.error().Message() << "\n";
    return 1;
  }
  if (qel::Error e = (*fake)->WriteEndpoint(app_data)) {
    std::cerr << e.Message() << "\n";
    return 1;
  }
  std::cout << qel::fakedovrin::ordered_json{{"url", (*fake)->URL()}}.dump() << std::endl;
  if (!watch.empty()) {
    std::error_code ec;
    while (std::filesystem::exists(watch, ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
