#pragma version(1)
#pragma rs java_package_name(com.example.blur)
#pragma rs_fp_relaxed

rs_allocation gIn;
int gWidth;
int gHeight;

uchar4 RS_KERNEL blur(uint32_t x, uint32_t y) {
    float4 sum = 0;
    int count = 0;
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
            int xx = clamp((int)x + dx, 0, gWidth - 1);
            int yy = clamp((int)y + dy, 0, gHeight - 1);
            sum += rsUnpackColor8888(rsGetElementAt_uchar4(gIn, xx, yy));
            count++;
        }
    }
    return rsPackColorTo8888(sum / count);
}
