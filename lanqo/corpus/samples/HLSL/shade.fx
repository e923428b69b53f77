float4x4 WorldViewProj : WORLDVIEWPROJECTION;
Texture2D DiffuseMap;
SamplerState LinearSampler;

struct VSInput { float3 Pos : POSITION; float2 UV : TEXCOORD0; };
struct PSInput { float4 Pos : SV_POSITION; float2 UV : TEXCOORD0; };

PSInput VS(VSInput input)
{
    PSInput o;
    o.Pos = mul(float4(input.Pos, 1.0f), WorldViewProj);
    o.UV = input.UV;
    return o;
}

float4 PS(PSInput input) : SV_Target
{
    return DiffuseMap.Sample(LinearSampler, input.UV);
}

technique11 Main { pass P0 { SetVertexShader(CompileShader(vs_5_0, VS())); } }
