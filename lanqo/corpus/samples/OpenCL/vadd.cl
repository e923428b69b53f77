/* vector addition kernel */
__kernel void vadd(__global const float *a,
                   __global const float *b,
                   __global float *c,
                   const unsigned int n)
{
    int i = get_global_id(0);
    if (i < n) {
        c[i] = a[i] + b[i];
    }
}

// reduce within a work group
__kernel void reduce(__global float *data, __local float *scratch)
{
    int lid = get_local_id(0);
    scratch[lid] = data[get_global_id(0)];
    barrier(CLK_LOCAL_MEM_FENCE);
}
