/*
 * Builds the scripts that stand for a believable commit or push: lists of send and pause steps
 * around fixed layer names, closed by a default-made Step. Both functions draw on the same
 * kLayers, so a commit and a push show the same layers.
 */
#include "stand-in/default_script.h"

#include <string>

namespace tesmor::standin {
namespace {

constexpr int64_t kPauseMs = 80;

constexpr std::string_view kLayers[] = {
    "sha256:4f4fb700ef54461cfa02571ae0db9a0dc1e0cdb5577484a6d75e68dc38e8acc1",
    "sha256:9c27e219663c25e0f28493790cc0b88bc973ba3b1686355f221c38a36978ac63",
    "sha256:b4b2a8d7e6f1c0d9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5",
};
// Fixed text for the last push message; it is not computed from the layers or the image.
constexpr std::string_view kDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Step Send(int32_t code, std::string text) {
  return Step{.kind = Step::Kind::kSend, .code = code, .text = std::move(text)};
}

Step Pause() {
  Step s;
  s.kind = Step::Kind::kSleep;
  s.ms = kPauseMs;
  return s;
}

}  // namespace

Script DefaultCommitScript(std::string_view container_id, std::string_view image) {
  Script s;
  s.steps.push_back(Send(0, "Committing container " + std::string(container_id) + "...\n"));
  // Pauses come before each layer and before the final line: four of them, 320 ms in all.
  for (std::string_view layer : kLayers) {
    s.steps.push_back(Pause());
    s.steps.push_back(Send(100, "Writing layer " + std::string(layer) + "\n"));
  }
  s.steps.push_back(Pause());
  s.steps.push_back(Send(0, "Committed image " + std::string(image) + "\n"));
  s.steps.push_back(Step{});
  return s;
}

Script DefaultPushScript(std::string_view image) {
  Script s;
  const size_t n = std::size(kLayers);
  for (size_t i = 0; i < n; ++i) {
    // Counts from 1, so the first of the three layers reads "1/3".
    s.steps.push_back(Send(0, "Pushing layer " + std::to_string(i + 1) + "/" +
                                  std::to_string(n) + " " + std::string(kLayers[i]) + "\n"));
    s.steps.push_back(Pause());
  }
  s.steps.push_back(Send(0, "Pushed " + std::string(image) + " digest " + std::string(kDigest) +
                                "\n"));
  s.steps.push_back(Step{});
  return s;
}

}  // namespace tesmor::standin
