#include <cstdlib>
#include <iostream>

#include "cli/commands.h"
#include "cli/outcome.h"
#include "upgrade/firmware_image.h"
#include "upgrade/launch.h"

namespace varlo::cli {

namespace {
constexpr Millis kWorkerWatchPause{20};
}

int CmdUpgrade(Session& session, int target, const std::string& file) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  DialogPort& port = session.Port();

  // The file first: a file that cannot be used needs no device.
  FirmwareImage image;
  session.SetFirmwarePath(file);
  if (!LoadFirmware(image, file, port)) return session.Finish("upgrade", ExitCode(FileRefused{}), keyword);

  if (!session.Link()) return session.Finish("upgrade", ExitCode(NoLink{}), keyword);

  // The units' sequence counts written pages from position 2; the panel's
  // transfer from position 0.
  session.Terminal().SetPages(image.PageCount(), target == 0 ? 0 : 2);
  UpgradeLauncher launcher(session.Device(), port);
  // With --json, standard output carries JSON and nothing else.
  launcher.SetPageSumOutput(session.Options().json ? nullptr : &session.Out());
  UpgradeEnded ended;
  ended.launch = launcher.OnUpgrade(target, image, session.TargetNames());
  while (launcher.IsRunning()) {
    session.PumpRemovals();
    if (session.DeviceRemoved()) {
      // The worker would go on retrying until its time limit with nothing
      // left to talk to; a script wants the answer now. Nothing is left to
      // save either, so the process ends without waiting for the worker,
      // and without destroying what it still uses.
      ended.deviceRemoved = true;
      session.Error("the device was removed during the upgrade");
      const int exit = session.Finish("upgrade", ExitCode(ended), keyword);
      session.Out().flush();
      session.Err().flush();
      std::quick_exit(exit);
    }
    RealClock().Sleep(kWorkerWatchPause);
  }
  launcher.WaitUntilIdle();
  session.PumpRemovals();
  ended.end = launcher.LastRunEnd();
  ended.deviceRemoved = session.DeviceRemoved();
  return session.Finish("upgrade", ExitCode(ended), keyword);
}

}  // namespace varlo::cli
