#ifndef BASE_BUILD_DATA_H_
#define BASE_BUILD_DATA_H_

// The build stamp, fixed when the library is built.
class BuildData {
 public:
  // A 36-character identifier of this build.
  static const char* BuildId();
  // Decimal change number of the sources built.
  static const char* Changelist();
  static bool IsCoverageEnabled() { return false; }
  static bool IsVerifiable() { return true; }
};

#endif  // BASE_BUILD_DATA_H_
