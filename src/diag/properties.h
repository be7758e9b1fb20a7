// Names of the system properties that switch the library's debug behaviour.
#ifndef QUELON_DIAG_PROPERTIES_H
#define QUELON_DIAG_PROPERTIES_H

namespace quelon {

// Read into DebugFlags by LoadDebugFlags, in this order.
inline constexpr char kPropPmuEnable[] = "vendor.pmu.enable";
inline constexpr char kPropPmuWithTrace[] = "vendor.pmu.with_trace";
inline constexpr char kPropDebugLogEnable[] = "vendor.debug_log.enable";
inline constexpr char kPropDumpResult[] = "vendor.quelon.dump_result";

// Read at the place of use.
inline constexpr char kPropBypass[] = "vendor.quelonalgo.bypass";
inline constexpr char kPropLeftTopBlackBox[] = "vendor.quelon.leftopblackbox";
inline constexpr char kPropPrintLandmark[] = "vendor.quelon.printlandmark";
inline constexpr char kPropGpuProfiling[] = "vendor.quelon.enabel_gpu_profiling";
inline constexpr char kPropOpenclBuildFromSource[] = "vendor.quelon.opencl_build_from_source";

}  // namespace quelon

#endif
