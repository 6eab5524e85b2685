# This file never advances journal.json: the upgrade's journal belongs to its coordinator alone.
#
# Tolvane ingress upgrade: every change that the upgrade makes to Windows services, service files and the
# legacy ingress container. The agent carries this text in its executable, writes it beside each staged
# executable and runs one action at a time:
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File windows-proxy-upgrade.ps1 `
#     ACTION MANIFEST [-PreviousBinary P] [-SourceConfig C] [-ProxyState S] [-CandidateBinary B] [-MutexName M]
# Every action but installer-lock answers one line of compact JSON with "verified" and exits 0; any failure
# ends the script with a non-zero exit code, its message on standard error and no answer. Each action is
# safe to repeat.
[CmdletBinding()]
param(
  [Parameter(Mandatory = $true, Position = 0)]
  [ValidateSet('installer-lock', 'capture', 'bootstrap', 'start-services', 'uninstall', 'handoff', 'prepare',
    'old-stop', 'candidate-start', 'verify', 'candidate-stop', 'old-restore', 'commit', 'cleanup')]
  [string]$Action,
  [Parameter(Mandatory = $true, Position = 1)]
  [string]$Manifest,
  [Parameter(Position = 2)]
  [string]$PreviousBinary,
  [Parameter(Position = 3)]
  [string]$SourceConfig,
  [Parameter(Position = 4)]
  [string]$ProxyState,
  [Parameter(Position = 5)]
  [string]$CandidateBinary,
  [Parameter(Position = 6)]
  [string]$MutexName = 'Global\_MSIExecute'
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$UpgradeDir = Split-Path -Parent $Manifest
$PendingPath = Join-Path $UpgradeDir 'pending'
$AllowNewPath = Join-Path $UpgradeDir 'allow-new.json'
$PreviousDir = Join-Path $UpgradeDir 'previous'
$CandidateDir = Join-Path $UpgradeDir 'candidate'
$Utf8 = New-Object System.Text.UTF8Encoding($false)
$MarkerBytes = $Utf8.GetBytes('pending')
$Sc = Join-Path $env:SystemRoot 'System32\sc.exe'
$Icacls = Join-Path $env:SystemRoot 'System32\icacls.exe'
$PowerShell = Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
$SystemSid = '*S-1-5-18:(OI)(CI)F'
$AdministratorsSid = '*S-1-5-32-544:(OI)(CI)F'
$ProxyAccount = 'NT SERVICE\TolvaneProxy'

# ---- building blocks ----

# A flushed temporary file in the target's directory, swapped in whole: a reader sees the old or the new file.
function Write-Durable([string]$Path, [byte[]]$Bytes) {
  $directory = Split-Path -Parent $Path
  [void][System.IO.Directory]::CreateDirectory($directory)
  $temporary = Join-Path $directory ('.' + [System.IO.Path]::GetRandomFileName() + '.tmp')
  $stream = New-Object System.IO.FileStream($temporary, [System.IO.FileMode]::CreateNew,
    [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
  try {
    $stream.Write($Bytes, 0, $Bytes.Length)
    $stream.Flush($true)
  } finally {
    $stream.Dispose()
  }
  if ([System.IO.File]::Exists($Path)) {
    [System.IO.File]::Replace($temporary, $Path, $null)
  } else {
    [System.IO.File]::Move($temporary, $Path)
  }
}

function Write-JsonFile([string]$Path, $Value) {
  $text = ConvertTo-Json -InputObject $Value -Depth 50
  Write-Durable $Path $Utf8.GetBytes($text)
}

function Read-JsonFile([string]$Path) {
  return ([System.IO.File]::ReadAllText($Path, $Utf8) | ConvertFrom-Json)
}

function Get-Sha256([string]$Path) {
  return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

function Test-File([string]$Path) {
  return (Test-Path -LiteralPath $Path -PathType Leaf)
}

# Preserved rollback material is immutable: an identical copy is left alone, a different one stops the step.
function Copy-Immutable([string]$Source, [string]$Destination) {
  if (Test-File $Destination) {
    if ((Get-Sha256 $Source) -ne (Get-Sha256 $Destination)) {
      throw 'Immutable upgrade artifact conflicts with existing recovery state'
    }
    return
  }
  Write-Durable $Destination ([System.IO.File]::ReadAllBytes($Source))
}

function Copy-Over([string]$Source, [string]$Destination) {
  Write-Durable $Destination ([System.IO.File]::ReadAllBytes($Source))
}

function Remove-Quietly([string]$Path) {
  try {
    Remove-Item -LiteralPath $Path -Force -ErrorAction Stop
  } catch {
  }
}

function Invoke-Sc([string[]]$Arguments) {
  & $Sc @Arguments | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'Service configuration operation failed' }
}

function Invoke-Icacls([string[]]$Arguments, [string]$Failure = 'Service file ACL operation failed') {
  & $Icacls @Arguments | Out-Null
  if ($LASTEXITCODE -ne 0) { throw $Failure }
}

# The executable path and the path argument each stand in double quotes. Windows PowerShell passes quotes
# inside an argument to a native program unescaped, so they are escaped here for sc.exe's parser.
function Format-CommandLine([string]$Executable, [string]$Role, [string]$Path) {
  return ('\"{0}\" {1} \"{2}\"' -f $Executable, $Role, $Path)
}

function Get-ServiceOrNull([string]$Name) {
  return (Get-Service -Name $Name -ErrorAction SilentlyContinue)
}

# A missing service counts as stopped.
function Stop-Observed([string]$Name) {
  $service = Get-ServiceOrNull $Name
  if ($null -ne $service -and $service.Status -ne 'Stopped') {
    Stop-Service -Name $Name -Force
    $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(120))
  }
  $service = Get-ServiceOrNull $Name
  if ($null -ne $service -and $service.Status -ne 'Stopped') { throw 'Service stop not observed' }
}

function Start-Observed([string]$Name) {
  $service = Get-Service -Name $Name
  if ($service.Status -ne 'Running') { Start-Service -Name $Name }
  $service.WaitForStatus('Running', [TimeSpan]::FromSeconds(60))
}

function Test-Running([string]$Name) {
  $service = Get-ServiceOrNull $Name
  return ($null -ne $service -and $service.Status -eq 'Running')
}

# Created or reconfigured, then the failure policy: restarts after 5, 5 and 30 seconds, and the flag that
# restarts a service which reports STOPPED with an error too, not only a crashed process.
function Set-UpgradeService([string]$Name, [string]$CommandLine, [string]$Account = 'LocalSystem') {
  $verb = 'config'
  if ($null -eq (Get-ServiceOrNull $Name)) { $verb = 'create' }
  Invoke-Sc @($verb, $Name, 'binPath=', $CommandLine, 'start=', 'auto', 'obj=', $Account)
  Invoke-Sc @('failure', $Name, 'reset=', '86400', 'actions=', 'restart/5000/restart/5000/restart/30000')
  Invoke-Sc @('failureflag', $Name, '1')
}

# Re-registering changes only the image that the service manager starts next time: a running supervisor
# keeps running and its workers are updated through the controller.
function Install-Proxy([string]$Executable, [string]$State) {
  [void][System.IO.Directory]::CreateDirectory($State)
  Set-UpgradeService 'TolvaneProxy' (Format-CommandLine $Executable 'proxy-service' $State) $ProxyAccount
  Invoke-Sc @('privs', 'TolvaneProxy', 'SeChangeNotifyPrivilege')
  Invoke-Icacls @($State, '/inheritance:r', '/grant:r', $SystemSid, $AdministratorsSid, "${ProxyAccount}:(OI)(CI)F")
  Invoke-Icacls @($Executable, '/grant:r', "${ProxyAccount}:RX")
}

function Install-Maintenance([string]$Executable, [string]$Configuration) {
  Stop-Observed 'TolvaneIngressUpgrade'
  Set-UpgradeService 'TolvaneIngressUpgrade' (Format-CommandLine $Executable 'proxy-maintenance-service' $Configuration)
  Start-Observed 'TolvaneIngressUpgrade'
}

function Install-Fallback([string]$Executable, [string]$Preparation) {
  Set-UpgradeService 'TolvaneIngressFallback' (Format-CommandLine $Executable 'proxy-upgrade-fallback-service' $Preparation)
}

function Get-LegacyContainerState {
  $text = & wslc inspect --type container traefik
  if ($LASTEXITCODE -ne 0) { return $null }
  $parsed = ($text -join "`n") | ConvertFrom-Json
  return @($parsed)[0]
}

function Invoke-LegacyContainer([string]$Operation) {
  & wslc inspect --type container traefik | Out-Null
  if ($LASTEXITCODE -ne 0) {
    if ($Operation -eq 'stop') { return }
    throw 'Previous Traefik container missing'
  }
  & wslc $Operation traefik | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'Traefik lifecycle operation failed' }
  $container = $null
  try { $container = Get-LegacyContainerState } catch { $container = $null }
  if ($null -eq $container -or [bool]$container.State.Running -ne ($Operation -eq 'start')) {
    throw 'Traefik lifecycle postcondition not observed'
  }
}

function Get-PreviousStateDir($Preparation) {
  return [string](Read-JsonFile $Preparation.previous_config).state_dir
}

# The new agent's supervision must never find or restart the legacy container.
function Remove-LegacyBootEntry($Preparation) {
  $stateDir = Get-PreviousStateDir $Preparation
  $definition = Join-Path $stateDir 'wslc\definitions\traefik.json'
  if (Test-File $definition) {
    Copy-Immutable $definition (Join-Path $PreviousDir 'traefik-container-definition.json')
    Remove-Item -LiteralPath $definition -Force
  }
  $boot = Join-Path $stateDir 'wslc\boot.json'
  if (Test-File $boot) {
    $saved = Join-Path $PreviousDir 'boot.json'
    if (-not (Test-File $saved)) { Copy-Immutable $boot $saved }
    $members = [System.Collections.ArrayList]::new()
    foreach ($member in @(Read-JsonFile $boot)) {
      if ($member -ne 'traefik') { [void]$members.Add([string]$member) }
    }
    Write-JsonFile $boot ([object[]]$members.ToArray())
  }
}

function Get-BootTicks {
  return (Get-CimInstance Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().Ticks.ToString()
}

function Get-LimitsPath([string]$Configuration) {
  return (Join-Path (Split-Path -Parent $Configuration) 'limits.json')
}

function Write-Markers([string]$State) {
  Write-Durable $PendingPath $MarkerBytes
  Write-Durable (Join-Path $State 'upgrade-pending') $MarkerBytes
}

function Write-Answer([string]$Json) {
  [Console]::Out.WriteLine($Json)
  [Console]::Out.Flush()
}

# ---- actions ----

function Invoke-InstallerLock {
  $mutex = New-Object System.Threading.Mutex($false, $MutexName)
  try {
    $acquired = $false
    try {
      $acquired = $mutex.WaitOne(0)
    } catch [System.Management.Automation.MethodInvocationException] {
      # An abandoned mutex is owned by the caller once the wait returns.
      if ($_.Exception.InnerException -is [System.Threading.AbandonedMutexException]) { $acquired = $true } else { throw }
    }
    if (-not $acquired) { exit 75 }
    try {
      Write-Answer 'locked'
      [void][Console]::In.ReadLine()
    } finally {
      $mutex.ReleaseMutex()
    }
  } finally {
    $mutex.Dispose()
  }
  exit 0
}

function Invoke-Capture {
  if (-not (Test-File $SourceConfig)) { Write-Answer '{"verified":true,"fresh_install":true}'; return }
  $config = Read-JsonFile $SourceConfig
  if ($null -eq $config -or -not ($config.PSObject.Properties.Name -contains 'traefik')) {
    Write-Answer '{"verified":true,"legacy":false}'
    return
  }
  [void][System.IO.Directory]::CreateDirectory($UpgradeDir)
  Invoke-Icacls @($UpgradeDir, '/inheritance:r', '/grant:r', $SystemSid, $AdministratorsSid) 'Recovery directory ACL failed'
  [void][System.IO.Directory]::CreateDirectory($PreviousDir)
  [void][System.IO.Directory]::CreateDirectory($CandidateDir)
  $previousBinary = Join-Path $PreviousDir 'tolvane-agent.exe'
  $previousConfig = Join-Path $PreviousDir 'agent.json'
  Copy-Immutable $PreviousBinary $previousBinary
  Copy-Immutable $SourceConfig $previousConfig
  # The preserved executable must be proven runnable at its retained path before the installer may
  # replace the working installation.
  & $previousBinary --version | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'Preserved controller cannot execute; working installation retained' }
  $configDir = Split-Path -Parent $SourceConfig
  foreach ($name in @('limits.json', 'traefik.json')) {
    $source = Join-Path $configDir $name
    if (Test-File $source) { Copy-Immutable $source (Join-Path $PreviousDir $name) }
  }
  if (-not (Test-File $CandidateBinary)) { throw 'Candidate bootstrap must be durably staged first' }
  $scriptPath = [System.IO.Path]::GetFullPath($PSCommandPath)
  $preparation = [ordered]@{
    version                 = 1
    source_config           = $SourceConfig
    previous_binary         = $previousBinary
    previous_binary_sha256  = (Get-Sha256 $previousBinary)
    previous_config         = $previousConfig
    previous_config_sha256  = (Get-Sha256 $previousConfig)
    candidate_binary        = $CandidateBinary
    candidate_binary_sha256 = (Get-Sha256 $CandidateBinary)
    candidate_config        = (Join-Path (Split-Path -Parent $CandidateBinary) 'agent.json')
    proxy_state_dir         = $ProxyState
    platform_helper         = $PowerShell
    platform_arguments      = @('-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-File', $scriptPath)
  }
  # A repeated capture keeps the first preparation.
  if (-not (Test-File $Manifest)) { Write-JsonFile $Manifest $preparation }
  Install-Fallback $CandidateBinary $Manifest
  [void][System.IO.Directory]::CreateDirectory($ProxyState)
  Write-Durable (Join-Path $ProxyState 'upgrade-pending') $MarkerBytes
  Write-Durable $PendingPath $MarkerBytes
  Install-Proxy $CandidateBinary $ProxyState
  Install-Maintenance $CandidateBinary $SourceConfig
  Write-Answer '{"verified":true,"legacy":true}'
}

function Invoke-StartServices {
  Install-Proxy $CandidateBinary $ProxyState
  Install-Maintenance $CandidateBinary $SourceConfig
  # While an attempt is pending the upgrade owns the services.
  if (-not (Test-File $PendingPath)) {
    Invoke-Sc @('failureflag', 'TolvaneAgent', '1')
    Start-Observed 'TolvaneProxy'
    Start-Observed 'TolvaneAgent'
  }
  Write-Answer '{"verified":true}'
}

function Invoke-Uninstall {
  foreach ($name in @('TolvaneIngressUpgrade', 'TolvaneIngressFallback', 'TolvaneAgent', 'TolvaneProxy')) {
    Stop-Observed $name
  }
  foreach ($name in @('TolvaneIngressUpgrade', 'TolvaneIngressFallback', 'TolvaneProxy')) {
    if ($null -ne (Get-ServiceOrNull $name)) { Invoke-Sc @('delete', $name) }
  }
  Write-Answer '{"verified":true}'
}

function Invoke-Prepare($Preparation) {
  if (-not (Test-File $PendingPath)) { throw 'Durable pending ownership required' }
  Install-Fallback $Preparation.candidate_binary $Manifest
  if (-not (Test-Running 'TolvaneAgent') -and -not (Test-Running 'TolvaneProxy')) {
    Start-Observed 'TolvaneIngressFallback'
  }
  # The registration is repaired here independently of any installer rollback.
  Install-Proxy $Preparation.candidate_binary $Preparation.proxy_state_dir
  Write-Answer '{"verified":true}'
}

function Invoke-Handoff($Preparation) {
  Set-UpgradeService 'TolvaneIngressUpgrade' (Format-CommandLine $Preparation.candidate_binary 'proxy-maintenance-service' $Preparation.source_config)
  Write-Answer '{"verified":true}'
}

function Invoke-OldStop($Preparation) {
  Stop-Observed 'TolvaneAgent'
  Stop-Observed 'TolvaneIngressFallback'
  $boot = Join-Path (Get-PreviousStateDir $Preparation) 'wslc\boot.json'
  if (Test-File $boot) { Copy-Over $boot (Join-Path $PreviousDir 'boot.json') }
  Invoke-LegacyContainer 'stop'
  Write-Answer '{"verified":true}'
}

function Invoke-CandidateStart($Preparation) {
  Stop-Observed 'TolvaneIngressFallback'
  # The boot is written as a string of digits: the start-up gate compares it with the text PowerShell prints.
  $allowance = [ordered]@{ boot_id = [string](Get-BootTicks) }
  Write-JsonFile (Join-Path $Preparation.proxy_state_dir 'upgrade-allow.json') $allowance
  Write-JsonFile $AllowNewPath $allowance
  Start-Observed 'TolvaneProxy'
  Write-Answer '{"verified":true}'
}

function Invoke-Verify {
  if (-not (Test-Running 'TolvaneProxy')) { throw 'Candidate service unavailable' }
  $container = $null
  try { $container = Get-LegacyContainerState } catch { $container = $null }
  if ($null -ne $container -and [bool]$container.State.Running) { throw 'Duplicate old ingress owner' }
  Write-Answer '{"verified":true}'
}

function Invoke-CandidateStop($Preparation) {
  Stop-Observed 'TolvaneAgent'
  Stop-Observed 'TolvaneProxy'
  Stop-Observed 'TolvaneIngressFallback'
  Remove-Quietly (Join-Path $Preparation.proxy_state_dir 'upgrade-allow.json')
  Remove-Quietly $AllowNewPath
  Write-Answer '{"verified":true}'
}

function Invoke-OldRestore($Preparation) {
  Write-Markers $Preparation.proxy_state_dir
  Copy-Over $Preparation.previous_config $Preparation.source_config
  $previousLimits = Get-LimitsPath $Preparation.previous_config
  if (Test-File $previousLimits) { Copy-Over $previousLimits (Get-LimitsPath $Preparation.source_config) }
  $stateDir = Get-PreviousStateDir $Preparation
  $definition = Join-Path $PreviousDir 'traefik-container-definition.json'
  if (Test-File $definition) { Copy-Over $definition (Join-Path $stateDir 'wslc\definitions\traefik.json') }
  $boot = Join-Path $PreviousDir 'boot.json'
  if (Test-File $boot) { Copy-Over $boot (Join-Path $stateDir 'wslc\boot.json') }
  Invoke-LegacyContainer 'start'
  Start-Observed 'TolvaneIngressFallback'
  Write-Answer '{"verified":true}'
}

function Invoke-Commit($Preparation) {
  Remove-LegacyBootEntry $Preparation
  Copy-Over $Preparation.candidate_config $Preparation.source_config
  $candidateLimits = Get-LimitsPath $Preparation.candidate_config
  if (Test-File $candidateLimits) { Copy-Over $candidateLimits (Get-LimitsPath $Preparation.source_config) }
  Set-UpgradeService 'TolvaneAgent' (Format-CommandLine $Preparation.candidate_binary 'service' $Preparation.source_config)
  Start-Observed 'TolvaneAgent'
  Write-Answer '{"verified":true}'
}

# Removing pending reopens admission of control-plane work: nothing that can fail may follow it, and once
# it is gone a lost answer must never lead to a rollback.
function Invoke-Cleanup($Preparation) {
  Stop-Observed 'TolvaneIngressFallback'
  Invoke-Sc @('config', 'TolvaneIngressFallback', 'start=', 'demand')
  Remove-LegacyBootEntry $Preparation
  Remove-Quietly (Join-Path $Preparation.proxy_state_dir 'upgrade-pending')
  Remove-Quietly (Join-Path $Preparation.proxy_state_dir 'upgrade-allow.json')
  Remove-Quietly $AllowNewPath
  Remove-Item -LiteralPath $PendingPath -Force
  Write-Answer '{"verified":true}'
}

switch ($Action) {
  'installer-lock' { Invoke-InstallerLock }
  'capture' { Invoke-Capture }
  'bootstrap' { Invoke-StartServices }
  'start-services' { Invoke-StartServices }
  'uninstall' { Invoke-Uninstall }
  'cleanup' {
    # The upgrade is already finished; a repeated cleanup is harmless.
    if (-not (Test-File $PendingPath)) { Write-Answer '{"verified":true}'; break }
    Invoke-Cleanup (Read-JsonFile $Manifest)
  }
  default {
    $preparation = Read-JsonFile $Manifest
    switch ($Action) {
      'handoff' { Invoke-Handoff $preparation }
      'prepare' { Invoke-Prepare $preparation }
      'old-stop' { Invoke-OldStop $preparation }
      'candidate-start' { Invoke-CandidateStart $preparation }
      'verify' { Invoke-Verify }
      'candidate-stop' { Invoke-CandidateStop $preparation }
      'old-restore' { Invoke-OldRestore $preparation }
      'commit' { Invoke-Commit $preparation }
    }
  }
}
exit 0
