#version 330 core
in vec3 vNormal;
in vec3 vPosition;
out vec4 fragColor;

uniform vec3 uLightPos;
uniform vec3 uColor;
uniform sampler2D uTexture;

void main() {
    vec3 n = normalize(vNormal);
    vec3 l = normalize(uLightPos - vPosition);
    float diffuse = max(dot(n, l), 0.0);
    vec3 ambient = 0.1 * uColor;
    fragColor = vec4(ambient + diffuse * uColor, 1.0);
}
