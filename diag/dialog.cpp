// The dialog's life, its status panel, its boxes and its help table.
#include "diag/dialog.h"

#include <algorithm>
#include <string>

#include "common/hwsetting.h"
#include "diag/diagnosis.h"
#include "platform/termination.h"
#include "platform/write_check.h"

namespace sn {

namespace {

// Pairs of (control id, help context id), searched from the top.
struct HelpContext {
  int controlId;
  int context;
};
constexpr HelpContext kHelpContextTable[] = {
    {1018, 4105}, {1010, 4099}, {1022, 4099}, {1015, 4100}, {1016, 4100}, {1005, 4101},
    {1023, 4101}, {1024, 4102}, {1001, 4098}, {1003, 4103}, {1002, 4104}, {1004, 4110},
    {1006, 4111}, {1028, 4112}, {1, 4097},    {1013, 4106}, {1008, 4106}, {1017, 4107},
    {1011, 4107}, {1014, 4108}, {1009, 4108}, {1019, 4109}, {1026, 4109}, {1007, 4113},
    {-1, 0},
};

constexpr LightColour kGrey{127, 127, 127};
constexpr LightColour kGreen{0, 255, 0};
constexpr LightColour kRed{255, 0, 0};

// Text buffers of the Product ID and Driver Files reports, in characters.
constexpr std::uint32_t kReportBufferSize = 256;

}  // namespace

const char* statusTextFor(std::int32_t statusState) {
  switch (statusState) {
    case kStatusFailed: return "Operation is failed.";
    case kStatusTesting: return "Test.....";
    case kStatusTestPassed: return "Functional tests are passed. Please examine fingerprint visually.";
    case kStatusCalibrating: return "Calibrating.....";
    case kStatusCalibrated: return "Calibration is done";
    default: return "Press the Test button to start test.";
  }
}

const char* modeTextFor(std::int32_t operatingMode) {
  switch (operatingMode) {
    case 0: return "(BYTE mode)";
    case 2: return "(ECP witout DMA)";
    case 3: return "(ECP with DMA)";
    default: return "";
  }
}

LightColour lightColour(std::int32_t lightState) {
  switch (lightState) {
    case kLightPassed: return kGreen;
    case kLightPendingOrFailed: return kRed;
    default: return kGrey;
  }
}

int helpContextFor(int controlId) {
  for (const HelpContext* entry = kHelpContextTable; entry->controlId != -1; ++entry) {
    if (entry->controlId == controlId) return entry->context;
  }
  return 0;
}

DiagnosticDialog::DiagnosticDialog(DialogView& view) : view_(view) {}

DiagnosticDialog::~DiagnosticDialog() {
  // Each driver closes its open sensor and releases its library before it goes.
  for (std::unique_ptr<SensorDriver>* driver : {&usbDriver_, &parallelDriver_, &superIoDriver_}) {
    if (*driver != nullptr) {
      (*driver)->shutdown();
      driver->reset();
    }
  }
  if (image_ != nullptr) {
    image_->release();
    image_.reset();
  }
}

void DiagnosticDialog::onInitDialog() {
  // A calibration cut off last time is finished (or rolled back) before any
  // sensor is looked at.
  finishInterruptedCalibrations();
  buildSensorTable();
  fillSensorControls();
  selectSensor(true);
  calibrateMissingSensors();
  view_.focusControl(control_id::kTest);
}

int DiagnosticDialog::listedRows() const {
  int rows = 0;
  while (rows < kSensorTableRows && sensorTable_[rows].driver != nullptr) ++rows;
  return rows;
}

SensorDriver* DiagnosticDialog::selectedDriver() const {
  if (selectedRow_ < 0 || selectedRow_ >= kSensorTableRows) return nullptr;
  return sensorTable_[selectedRow_].driver;
}

void DiagnosticDialog::setAllLights(std::int32_t state) {
  lightOpen_ = lightReset_ = lightGetFingerprint_ = lightClose_ = state;
}

void DiagnosticDialog::refreshStatusPanel() {
  StatusPanelDrawing panel;
  panel.message = statusText();
  panel.lights = {{{control_id::kOpenLight, lightColour(lightOpen_)},
                   {control_id::kResetLight, lightColour(lightReset_)},
                   {control_id::kGetFingerprintLight, lightColour(lightGetFingerprint_)},
                   {control_id::kCloseLight, lightColour(lightClose_)}}};
  panel.modeText = modeText();
  view_.drawStatusPanel(panel);
}

void DiagnosticDialog::paintImage() {
  if (image_ != nullptr) view_.paintImage(*image_);
}

bool DiagnosticDialog::useImage(const std::uint8_t* pixels, std::size_t size) {
  if (image_ == nullptr || image_->pixels() == nullptr || pixels == nullptr || size != image_->pixelBytes()) {
    return false;
  }
  std::copy(pixels, pixels + size, image_->pixels());
  image_->refresh();
  paintImage();
  return true;
}

void DiagnosticDialog::showError(std::int32_t code) { showError(code, FailedStep::Unknown); }

void DiagnosticDialog::showError(std::int32_t code, FailedStep step) {
  SensorDriver* driver = selectedDriver();
  const char* text = driver != nullptr ? driver->errorText(code) : nullptr;
  // A program ended by a signal shows no more boxes on its way out.
  if (text != nullptr && platform::terminationSignal() == 0) {
    // The driver's text stays as it is; the cause goes beside it.
    const std::string shown = text;
    view_.errorBox(shown, kErrorCaption, likelyCauseOfFailure(*this, step, code));
  }
  refreshStatusPanel();
}

std::int32_t DiagnosticDialog::readDriverReport(bool productId, std::string& text) const {
  SensorDriver* driver = selectedDriver();
  if (driver == nullptr) return kAppErrorNotOpen;
  char buffer[kReportBufferSize] = {};
  const std::int32_t rc = productId ? driver->productId(buffer, static_cast<std::int32_t>(sizeof buffer))
                                    : driver->driverFilesText(buffer, kReportBufferSize);
  // A library that fills the whole buffer still yields a terminated text.
  buffer[sizeof buffer - 1] = '\0';
  if (rc == 0) text = buffer;
  return rc;
}

void DiagnosticDialog::onProductId() {
  if (selectedDriver() == nullptr) return;
  std::string text;
  const std::int32_t rc = readDriverReport(true, text);
  if (rc == 0) view_.messageBox(text, kProductIdCaption);
  else showError(rc, FailedStep::Report);
}

void DiagnosticDialog::onDriverFiles() {
  if (selectedDriver() == nullptr) return;
  std::string text;
  const std::int32_t rc = readDriverReport(false, text);
  if (rc == 0) view_.messageBox(text, kDriverFilesCaption);
  else showError(rc, FailedStep::Report);
}

void DiagnosticDialog::onSaveImage() {
  if (image_ == nullptr) return;
  const std::optional<std::string> path = view_.chooseImageSavePath();
  if (!path) return;
  switch (image_->saveTiff(*path)) {
    case TiffSaveResult::Saved:
      break;
    case TiffSaveResult::LibraryMissing:
      view_.messageBox(kImagingLibraryMissingText, kSaveImageErrorCaption);
      break;
    case TiffSaveResult::ExportMissing:
      view_.messageBox("The imaging library SNIMAGE.dll has no SaveTiffImage; the image was not saved.",
                       kSaveImageErrorCaption);
      break;
    case TiffSaveResult::SaveFailed: {
      // The reason follows the box's own sentence: what stands in the way,
      // in the system's words, when the path shows it.
      const std::string reason = platform::writeTargetProblem(*path);
      view_.messageBox("The image could not be saved as " + *path + ".\n" +
                           (reason.empty() ? "The imaging library could not write the file." : reason),
                       kSaveImageErrorCaption);
      break;
    }
  }
}

}  // namespace sn
