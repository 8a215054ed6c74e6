// sn-list-loop ROUNDS: the start-up count of `sndiag-cli list`, ROUNDS times
// over in one process, for tests of several programs at once that need many
// rounds without a program start each. Each round counts the sensors, builds
// the sensor table and chooses the default row as the dialog does (without
// opening it again: the count's open of it stands for it), prints one line
// and lets everything go again:
//   superio=N usb=N default=ROW rows=STATE;STATE;...
// STATE per listed row: "-" (not refused), "in-use:PID" or "lock-unusable".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/dialog.h"
#include "diag/row_access.h"
#include "tests/diag/support/recording_view.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sn-list-loop ROUNDS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  for (int round = 0; round < rounds; ++round) {
    sn::testing::RecordingView view;
    sn::DiagnosticDialog dialog(view);
    dialog.buildSensorTable();
    dialog.fillSensorControls();
    std::string rows;
    for (int row = 0; row < dialog.listedRows(); ++row) {
      if (row > 0) rows += ';';
      const std::optional<sn::SensorAccess> refusal = sn::rowRefusal(dialog, row);
      if (!refusal) rows += '-';
      else if (refusal->availability == sn::SensorAvailability::kInUse) rows += "in-use:" + std::to_string(refusal->holderPid);
      else rows += "lock-unusable";
    }
    std::printf("superio=%u usb=%u default=%d rows=%s\n", dialog.superIoDeviceCount(), dialog.usbDeviceCount(),
                dialog.defaultRow(), rows.c_str());
    std::fflush(stdout);
  }
  return 0;
}
