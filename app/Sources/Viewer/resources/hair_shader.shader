// The haircut's own colour, measured on its texture, moves to the chosen one; light and shade stay.
vec3 measured = max(colorTarget.rgb - colorTint.rgb, vec3(0.05));
base.rgb = clamp(base.rgb * pow(colorTarget.rgb / measured, vec3(2.2)), 0.0, 1.0);
