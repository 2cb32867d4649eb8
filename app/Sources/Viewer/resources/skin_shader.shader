// The face's texture, with the chosen eye, sclera and lip colours. The texture holds no masks, so each colour
// finds its own pixels by their look: the whites of the eyes are bright and nearly grey, the irises dark and
// coloured but not red, the lips dark, red and saturated; the lighter, orange skin takes none of them.
{
    vec3 c = base.rgb;
    float high = max(c.r, max(c.g, c.b)), low = min(c.r, min(c.g, c.b));
    float saturation = high > 0.0 ? (high - low) / high : 0.0;
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    // Hue in turns, red at 0.
    float hue = 0.0;
    if (high > low) {
        float span = high - low;
        hue = high == c.r ? (c.g - c.b) / span : (high == c.g ? 2.0 + (c.b - c.r) / span : 4.0 + (c.r - c.g) / span);
        hue = fract(hue / 6.0);
    }
    float sclera = smoothstep(0.45, 0.6, luma) * (1.0 - smoothstep(0.08, 0.16, saturation));
    c = mix(c, c * scleraColor.rgb / max(max(scleraColor.r, max(scleraColor.g, scleraColor.b)), 0.05), sclera);
    float redness = 1.0 - smoothstep(0.01, 0.03, min(hue, 1.0 - hue));
    float dark = 1.0 - smoothstep(0.25, 0.35, luma);
    float iris = dark * smoothstep(0.1, 0.2, saturation) * (1.0 - redness);
    c += eyeColorTint.rgb * iris;
    float lips = dark * redness * smoothstep(0.3, 0.45, saturation);
    c += lipsColorTint.rgb * lips;
    // The reveal sweeps up the texture from a plain clay colour.
    float front = revealage.x * 1.4 - 0.2;
    float shown = 1.0 - smoothstep(front - 0.2, front + 0.2, 1.0 - vTexcoord.y);
    base.rgb = mix(vec3(0.62, 0.58, 0.55), clamp(c, 0.0, 1.0), shown);
}
