require 'rake/clean'

CLEAN.include('build/**/*.o')

task default: :build

desc 'Compile every source file'
task :build do
  Dir.glob('src/*.c').each do |src|
    obj = src.sub(/\.c$/, '.o').sub('src/', 'build/')
    sh "cc -c #{src} -o #{obj}" unless uptodate?(obj, [src])
  end
end
