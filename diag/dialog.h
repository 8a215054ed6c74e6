// The main dialog's core: the three sensor drivers, the sensor table, the
// image, the status panel, and every handler of the dialog. It is plain C++;
// whatever needs the toolkit goes through the DialogView it is given.
//
// Life: construct, onInitDialog (the start-up: build the table, fill the
// controls, open the default sensor, calibrate what lacks calibration), the
// handlers one at a time, destruction (USB, parallel, Super I/O drivers shut
// down in that order, then the image released).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "diag/dialog_view.h"
#include "diag/discovery.h"
#include "diag/fingerprint_bitmap.h"
#include "diag/sensor_driver.h"

namespace sn {

// One selectable sensor: a device of one driver's kind.
struct SensorEntry {
  std::uint16_t deviceIndex = 0;
  SensorDriver* driver = nullptr;  // not owned; null marks an empty row
};

constexpr int kSensorTableRows = 20;

// States of the message line.
enum StatusState : std::int32_t {
  kStatusReady = 0,         // "Press the Test button to start test."
  kStatusFailed = 1,        // "Operation is failed."
  kStatusTesting = 2,       // "Test....."
  kStatusTestPassed = 3,    // "Functional tests are passed. ..."
  kStatusCalibrating = 4,   // "Calibrating....."
  kStatusCalibrated = 5,    // "Calibration is done"
};

// States of a status light.
enum LightState : std::int32_t {
  kLightNotRun = 0,         // grey
  kLightPassed = 1,         // green
  kLightPendingOrFailed = 2,  // red
};

// No port mode reported by the selected sensor.
constexpr std::int32_t kNoOperatingMode = -1;

// The message line's text for a state; other values read as state 0.
const char* statusTextFor(std::int32_t statusState);
// The port-mode text; empty for -1 and every code without a text.
const char* modeTextFor(std::int32_t operatingMode);
LightColour lightColour(std::int32_t lightState);
// The help context of a control, 0 when the control has none.
int helpContextFor(int controlId);

// Captions and texts of the dialog's own boxes.
constexpr const char* kErrorCaption = "Error";
constexpr const char* kProductIdCaption = "Product ID";
constexpr const char* kDriverFilesCaption = "Driver Files";
constexpr const char* kSaveImageErrorCaption = "Error in Saving Image";
constexpr const char* kImagingLibraryMissingText = "A required DLL, SNIMAGE.dll, was not found.";
constexpr const char* kCalibrationCaption = "Sensor Calibration";
constexpr const char* kObjectOnSensorText =
    "An object was detected on the sensor. Remove it, clean the surface and calibrate again.";

// The step of an operation on the selected sensor that failed, so that an
// error box can name the likely cause of that step on that row.
enum class FailedStep {
  Unknown,
  Reset,      // the reset of the Test, or any request to a sensor whose open failed
  Capture,    // an image capture
  Calibrate,  // the calibration search
  Report,     // Product ID or Driver Files
  Store,      // storing a calibration
};

// What the start-up pass did for one row that lacked calibration.
struct StartupCalibration {
  int row = 0;
  bool answered = false;   // the row's device answered the count
  bool calibrated = false;
  std::int32_t code = 0;   // the failing request's result; 0 when none failed
  SensorAccess access;     // what the open found when it failed
  std::string failure;     // why nothing was stored, in words; empty when calibrated
};

class DiagnosticDialog {
 public:
  // REQUIRES: the view outlives the dialog.
  explicit DiagnosticDialog(DialogView& view);
  // Shuts the drivers down (USB, parallel, Super I/O), then releases the image.
  ~DiagnosticDialog();
  DiagnosticDialog(const DiagnosticDialog&) = delete;
  DiagnosticDialog& operator=(const DiagnosticDialog&) = delete;

  // The core's share of the dialog initialisation, once the controls exist:
  // finishInterruptedCalibrations, buildSensorTable, fillSensorControls, selectSensor(true),
  // calibrateMissingSensors, focus on the Test button.
  void onInitDialog();

  // Sensor discovery and selection.
  void buildSensorTable();
  void fillSensorControls();
  // Takes the view's current selection; closes the previous row's sensor and
  // opens the new one unless the row is unchanged and force is false.
  void selectSensor(bool force);
  void onSelectionChange() { selectSensor(false); }

  // Buttons.
  // Before the start-up has run: nothing at all.
  void onTest();
  void onCalibrate();
  void onProductId();
  void onDriverFiles();
  void onSaveImage();
  // What Product ID (productId) or Driver Files asks the selected driver:
  // 0 with the report's text, or the failing request's code
  // (kAppErrorNotOpen without a sensor). Shows nothing.
  std::int32_t readDriverReport(bool productId, std::string& text) const;
  // The start-up pass: calibrates every listed sensor lacking OptimalDT or
  // OptimalDC, silently, then reopens the selected sensor.
  void calibrateMissingSensors();

  // The selected driver's text for a code in a box captioned "Error" (none
  // when the code has no text), then a refresh of the status panel.
  void showError(std::int32_t code);
  // The same box, with the likely cause of `step` failing on the selected
  // row below the driver's text (see DialogView::errorBox).
  void showError(std::int32_t code, FailedStep step);
  void refreshStatusPanel();
  void paintImage();
  // Makes `pixels` (a whole image as a capture fills it, width x height
  // bytes) the dialog's image and shows it, as if a Test had captured it:
  // Save Image and the image analysis then take it. The status panel stays
  // as it is. False, and nothing changed, when the size is not the image's
  // or there is no image yet.
  bool useImage(const std::uint8_t* pixels, std::size_t size);
  // Shows or hides a control; nothing happens if the view has none.
  void showControl(int controlId, bool show) { view_.showControl(controlId, show); }
  void hideOptimalCheckBox() { showControl(control_id::kUseOptimalCheckBox, false); }
  const char* statusText() const { return statusTextFor(statusState_); }
  const char* modeText() const { return modeTextFor(operatingMode_); }

  // State, for views and tests.
  OsFamily osFamily() const { return osFamily_; }
  std::int32_t selectedRow() const { return selectedRow_; }
  // The row fillSensorControls chose, whatever was selected since.
  std::int32_t defaultRow() const { return defaultRow_; }
  const std::array<SensorEntry, kSensorTableRows>& sensorTable() const { return sensorTable_; }
  // Rows from row 0 up to the first empty one: the entries of the list.
  int listedRows() const;
  std::uint32_t usbDeviceCount() const { return usbDeviceCount_; }
  std::uint32_t parallelDeviceCount() const { return parallelDeviceCount_; }
  std::uint32_t superIoDeviceCount() const { return superIoDeviceCount_; }
  SensorDriver* usbDriver() const { return usbDriver_.get(); }
  SensorDriver* parallelDriver() const { return parallelDriver_.get(); }
  SensorDriver* superIoDriver() const { return superIoDriver_.get(); }
  SensorDriver* selectedDriver() const;
  std::int32_t statusState() const { return statusState_; }
  std::int32_t operatingMode() const { return operatingMode_; }
  // lightOpen, lightReset, lightGetFingerprint, lightClose.
  std::array<std::int32_t, 4> lights() const {
    return {lightOpen_, lightReset_, lightGetFingerprint_, lightClose_};
  }
  FingerprintBitmap* image() const { return image_.get(); }
  // The list's texts in row order, as fillSensorControls added them.
  const std::vector<std::string>& sensorEntries() const { return sensorEntries_; }
  // What the start-up pass tried, one record per row it tried to calibrate;
  // empty until it has run.
  const std::vector<StartupCalibration>& startupCalibrations() const { return startupCalibrations_; }
  // The program a stored calibration's history record names: SNDIAG unless
  // the console says otherwise.
  void setProgramName(std::string name) { programName_ = std::move(name); }

 private:
  void setAllLights(std::int32_t state);
  // The search's values and the one-to-one values the driver reports now
  // (each only when its read succeeded).
  static CalibrationValues calibrationValues(SensorDriver& driver, std::int32_t dischargeTime,
                                             std::int32_t dischargeCurrent);
  // Stores the values with the image's pixels as the background file, whole
  // or not at all; `path` gets the file's path once there is one.
  CalibrationStoreResult storeCalibrationOf(SensorKind kind, int deviceIndex, const CalibrationValues& values,
                                            std::string* path);
  // The image holds an object or a finger on the sensor, not a background.
  bool backgroundObstructed() const;

  DialogView& view_;
  std::unique_ptr<SensorDriver> usbDriver_;
  std::uint32_t usbDeviceCount_ = 0;
  std::unique_ptr<SensorDriver> parallelDriver_;
  std::uint32_t parallelDeviceCount_ = 0;
  std::int32_t operatingMode_ = kNoOperatingMode;
  std::unique_ptr<SensorDriver> superIoDriver_;
  std::uint32_t superIoDeviceCount_ = 0;
  OsFamily osFamily_ = 0;
  std::int32_t selectedRow_ = 0;
  std::int32_t defaultRow_ = 0;
  std::array<SensorEntry, kSensorTableRows> sensorTable_{};
  std::int32_t statusState_ = kStatusReady;
  std::unique_ptr<FingerprintBitmap> image_;
  std::int32_t lightOpen_ = kLightNotRun;
  std::int32_t lightReset_ = kLightNotRun;
  std::int32_t lightGetFingerprint_ = kLightNotRun;
  std::int32_t lightClose_ = kLightNotRun;
  std::vector<std::string> sensorEntries_;
  std::vector<StartupCalibration> startupCalibrations_;
  std::string programName_ = kDialogProgramName;
};

}  // namespace sn
