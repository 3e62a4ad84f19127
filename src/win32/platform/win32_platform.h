// The Windows ports of one program run, bundled into the restore's context:
// what the program's front ends (the dialog, the unattended run) stand on.
#pragma once

#include <windows.h>

#include "card/handle_card.h"
#include "card/run_record.h"
#include "restore/restore_context.h"
#include "restore/run_outcome.h"
#include "win32/card/format_card.h"
#include "win32/card/win32_device_api.h"
#include "win32/card/win32_preflight.h"
#include "win32/install/win32_files.h"
#include "win32/install/win32_installer.h"
#include "win32/platform/win32_log_file.h"
#include "win32/platform/win32_profile.h"
#include "win32/platform/win32_resources.h"
#include "win32/platform/win32_system.h"

namespace tessarin {

class Win32Platform {
 public:
  // Every line and box of the run also goes to the log file; once the card
  // has been changed, every box says so and where its project waits.
  explicit Win32Platform(OperatorPort& ui)
      : recorder(ui, &logFile),
        cardLog(recorder, system, resources),
        card(device, cardLog),
        ctx(Ports{recorder, system, resources, card, format, installer, files, profile}) {
    ctx.preflight = &preflight;
    recorder.SetBoxFacts([this] { return CardFactsForBox(ctx); });
  }
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  Win32LogFile logFile;
  RecordingOperator recorder;
  Win32System system;
  Win32Resources resources;
  Win32DeviceApi device;
  OperationLog cardLog;
  HandleCard card;
  Win32Format format;
  Win32Installer installer;
  Win32Files files;
  Win32Profile profile;
  Win32Preflight preflight;
  RestoreContext ctx;
};

}  // namespace tessarin
