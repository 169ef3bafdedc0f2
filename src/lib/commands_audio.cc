// The five audio commands: the supplied values and arguments, then the voice-capture bodies.
#include "audio/audio.h"
#include "lib/app.h"
#include "lib/commands.h"

namespace tolvy {

Result<Json> audio_push_start(CommandContext& ctx) {
  std::shared_ptr<App> state = ctx.app("state");
  return audio::audio_push_start(ctx.call().handle, state->audio, platform::default_audio_host());
}

Result<Json> audio_push_stop(CommandContext& ctx) {
  return audio::audio_push_stop(*ctx.app("state")->audio);
}

Result<Json> audio_ambient_start(CommandContext& ctx) {
  std::shared_ptr<App> state = ctx.app("state");
  return audio::audio_ambient_start(ctx.call().handle, state->audio,
                                    platform::default_audio_host());
}

Result<Json> audio_ambient_stop(CommandContext& ctx) {
  return audio::audio_ambient_stop(*ctx.app("state")->audio);
}

Result<Json> audio_mute(CommandContext& ctx) {
  std::shared_ptr<App> state = ctx.app("state");
  return audio::audio_mute(*state->audio, ctx.args.boolean("muted"));
}

}  // namespace tolvy
