// Sensor discovery and selection: the three drivers, the table of selectable
// sensors, the list and labels that show it, and the change of sensor.
#include <algorithm>
#include <cstdio>

#include "diag/dialog.h"
#include "platform/security.h"

namespace sn {

namespace {

// The family on which USB sensors are not offered.
constexpr OsFamily kOsFamilyNt4 = 3;
constexpr OsFamily kOsFamilyNt5 = 4;

// Rows from `next` on for one kind: at least one even when nothing answered;
// nothing beyond the last row of the table.
void addRows(std::array<SensorEntry, kSensorTableRows>& table, int& next, std::uint32_t count,
             SensorDriver* driver) {
  const std::uint32_t rows = std::max<std::uint32_t>(count, 1);
  for (std::uint32_t index = 0; index < rows && next < kSensorTableRows; ++index, ++next) {
    table[next] = {static_cast<std::uint16_t>(index), driver};
  }
}

}  // namespace

void DiagnosticDialog::buildSensorTable() {
  osFamily_ = queryOsFamily();
  image_ = std::make_unique<FingerprintBitmap>(kImageWidth, kImageHeight, 8);
  sensorTable_.fill(SensorEntry{});

  // Each driver probes and counts while it is created: parallel first.
  parallelDriver_ = std::make_unique<SensorDriver>(kParallelKind);
  parallelDeviceCount_ = parallelDriver_->deviceCount();
  usbDriver_ = std::make_unique<SensorDriver>(kUsbKind);
  usbDeviceCount_ = usbDriver_->deviceCount();
  superIoDriver_ = std::make_unique<SensorDriver>(kSuperIoKind);
  superIoDeviceCount_ = superIoDriver_->deviceCount();

  // More sensors than rows: the first rows are listed and the rest are not
  // offered; the program goes on.
  int next = 0;
  addRows(sensorTable_, next, parallelDeviceCount_, parallelDriver_.get());
  addRows(sensorTable_, next, superIoDeviceCount_, superIoDriver_.get());
  if (osFamily_ != kOsFamilyNt4) addRows(sensorTable_, next, usbDeviceCount_, usbDriver_.get());
}

void DiagnosticDialog::fillSensorControls() {
  char text[64];
  if (osFamily_ == kOsFamilyNt4) {
    view_.setControlText(control_id::kUsbCount, "");
  } else {
    std::snprintf(text, sizeof text, "Number of USB Devices: %u", usbDeviceCount_);
    view_.setControlText(control_id::kUsbCount, text);
  }
  std::snprintf(text, sizeof text, "Number of Parallel Devices: %u", parallelDeviceCount_);
  view_.setControlText(control_id::kParallelCount, text);

  sensorEntries_.clear();
  for (int row = 0; row < listedRows(); ++row) {
    const SensorEntry& entry = sensorTable_[row];
    if (entry.driver == parallelDriver_.get()) {
      std::snprintf(text, sizeof text, "Parallel Port Sensor (LPT%u)", entry.driver->portIndex() + 1);
    } else if (entry.driver == superIoDriver_.get()) {
      std::snprintf(text, sizeof text, "Super I/O Sensor");
    } else {
      std::snprintf(text, sizeof text, "USB Sensor # %d", entry.deviceIndex + 1);
    }
    sensorEntries_.emplace_back(text);
    view_.addSensorEntry(text);
  }

  // A present Super I/O sensor is preferred to a USB sensor, both to the
  // parallel-port row.
  selectedRow_ = superIoDeviceCount_ > 0 ? 1 : (usbDeviceCount_ > 0 ? 2 : 0);
  // USB sensors are not listed on NT 4 whatever their count says.
  if (selectedRow_ >= listedRows()) selectedRow_ = 0;
  defaultRow_ = selectedRow_;
  view_.setSensorSelection(selectedRow_);

  for (int id : {control_id::kMessageLine, control_id::kInstructionFirstLine,
                 control_id::kInstructionSecondLine}) {
    view_.applyPanelFont(id);
  }

  // Calibration stays offered to every user; the button is shown as the
  // template has it.
  if ((osFamily_ == kOsFamilyNt4 || osFamily_ == kOsFamilyNt5) &&
      !platform::security().isAdministrator()) {
    showControl(control_id::kCalibration, true);
  }
}

void DiagnosticDialog::selectSensor(bool force) {
  const std::int32_t previousRow = selectedRow_;
  const int selection = view_.sensorSelection();
  // Only a listed row can be selected; anything else keeps the selection.
  if (selection < 0 || selection >= listedRows()) return;
  selectedRow_ = selection;
  if (!force && selectedRow_ == previousRow) return;

  if (previousRow >= 0 && previousRow < kSensorTableRows &&
      sensorTable_[previousRow].driver != nullptr) {
    sensorTable_[previousRow].driver->closeSensor();
  }
  SensorEntry& entry = sensorTable_[selectedRow_];
  // A failed open shows up at the next command through the driver's checks.
  entry.driver->openSensor(entry.deviceIndex);

  setAllLights(kLightNotRun);
  operatingMode_ = kNoOperatingMode;
  entry.driver->getOperatingMode(operatingMode_);
  statusState_ = kStatusReady;

  image_->clear();
  image_->refresh();
  refreshStatusPanel();
  paintImage();
  view_.focusControl(control_id::kTest);
  hideOptimalCheckBox();
}

}  // namespace sn
