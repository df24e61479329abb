// azure_kinect_server: Azure Kinect bodies through the device-server framework.

#include <string>

#include "azure_kinect_publisher.h"
#include "kinect_frame.h"
#include "server_main.h"

// Options are declared and added before the parse, and their values are read only after it, when
// the publisher is built.
int main(int argc, char** argv) {
    vyr::VyrDeviceServerTemplate server("kinect_frame_0", 6671);
    // Given as a percentage and divided by 100 below, so 25 reaches the publisher as 0.25.
    TCLAP::ValueArg<int> smoothing("", "smoothing", "smoothing factor between 0 and 100 (default 0)", false, 0, "int");
    TCLAP::ValueArg<int> time("t", "time", "time between publications - ms (default 20)", false, 20, "int");
    TCLAP::ValueArg<int> id("", "id", "id of the device", false, 0, "int");
    TCLAP::ValueArg<int> mode("", "mode",
                              "the processing mode to run the tracker (gpu, cpu, cuda, tensorrt, directml)", false, 0,
                              "int");
    TCLAP::ValueArg<int> gpuId("", "gpu_id", "the GPU device id to run the tracker", false, 0, "int");
    TCLAP::ValueArg<std::string> modelPath(
        "", "model_path", "the model file name and location used by the tracker", false,
        "C:/Program Files/Azure Kinect Body Tracking SDK/tools/dnn_model_2_0_op11.onnx", "string");
    server.add(smoothing);
    server.add(time);
    server.add(id);
    server.add(mode);
    server.add(gpuId);
    server.add(modelPath);
    vyr::server_main::parse(server, argc, argv);

    // The constructor does the whole device start-up and prints its progress; the object lives
    // until main returns.
    vyd::KinectPublisher publisher(static_cast<float>(smoothing.getValue()) / 100.0f, id.getValue(), mode.getValue(),
                                   gpuId.getValue(), modelPath.getValue());
    // Asked once, before serving starts.
    if (publisher.isOk()) return vyr::server_main::run<vyd::types::kinect_frame_t>(server, publisher, time.getValue());
    // Reports the failure and waits for a key. The exit status is still 0; 1 comes only from run's
    // start-up failures.
    vyr::server_main::abortKinect();
    return 0;
}
