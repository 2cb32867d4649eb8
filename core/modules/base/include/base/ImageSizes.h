#pragma once

#include <opencv2/core/types.hpp>

// Named image sizes, width x height.
inline const cv::Size IMAGE_SIZE_QVGA(320, 240);
inline const cv::Size IMAGE_SIZE_VGA(640, 480);
inline const cv::Size IMAGE_SIZE_QXGA(2048, 1536);
inline const cv::Size IMAGE_SIZE_QSXGA(2560, 1920);
inline const cv::Size IMAGE_SIZE_5MP(2592, 1936); // 1936 rows, as the capturing devices deliver them.
inline const cv::Size IMAGE_SIZE_8MP(3264, 2448);
inline const cv::Size IMAGE_SIZE_12MP(4032, 3024);
inline const cv::Size IMAGE_SIZE_BORDERED_FHD(1920, 1440);
inline const cv::Size IMAGE_SIZE_FHD(1920, 1080);
