#pragma once

/// Bends an angle (radians) outside [softMin, softMax] towards the hard limit, so that -pi and pi land exactly on
/// hardMin and hardMax; angles inside the soft range pass unchanged.
double limitHeadAngle(double a, double softMin, double softMax, double hardMin, double hardMax);
