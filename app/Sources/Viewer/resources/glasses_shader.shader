// The frame takes the chosen colour with the texture's light and shade; the lenses keep their transparency.
float shade = dot(base.rgb, vec3(0.2126, 0.7152, 0.0722));
vec3 tint = pow(max(glassesColorTint.rgb, vec3(0.0)), vec3(2.2));
base.rgb = mix(base.rgb, tint * (0.35 + 1.3 * shade), clamp(glassesColorTint.a, 0.0, 1.0));
